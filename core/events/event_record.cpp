// SPDX-License-Identifier: MIT
#include "event_record.h"

#include <cstring>

namespace vrv {

// Exchanges records with senders by way of the leading size word, which bounds what is read or
// written beyond it.
size_t readRecord(const _PlugInEvent* event, _PlugInEvent& record) {
    // Byte copies only: a sender's record may sit at any address.
    const auto* bytesAt = reinterpret_cast<const unsigned char*>(event);
    uint32_t size;
    std::memcpy(&size, bytesAt, sizeof size);
    // A size of 8 copies 8 bytes and leaves the rest zero; a size above the record's own is cut to
    // it.
    const size_t bytes = size < sizeof record ? size : sizeof record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytesAt, bytes);
    return bytes;
}

void writeStatus(PlugInEventResult* result, int32_t status) {
    if (result == nullptr) return;
    constexpr size_t kStatusEnd = offsetof(PlugInEventResult, status) + sizeof(result->status);
    auto* bytesAt = reinterpret_cast<unsigned char*>(result);
    uint32_t size;
    std::memcpy(&size, bytesAt, sizeof size);
    // A result too short to hold the whole status is left untouched.
    if (size >= kStatusEnd)
        std::memcpy(bytesAt + offsetof(PlugInEventResult, status), &status, sizeof status);
}

}  // namespace vrv
