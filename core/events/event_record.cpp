#include "event_record.h"

#include "boundary_record.h"

#include <cstring>

namespace vrv {

_PlugInEvent makeEvent() { return boundaryRecord<_PlugInEvent>(); }

size_t readRecord(const _PlugInEvent* event, _PlugInEvent& record) {
    // By bytes: a sender's record may sit at any address.
    uint32_t size;
    std::memcpy(&size, reinterpret_cast<const unsigned char*>(event) + offsetof(_PlugInEvent, size),
                sizeof size);
    const size_t bytes = size < sizeof record ? size : sizeof record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, event, bytes);
    return bytes;
}

void writeStatus(PlugInEventResult* result, int32_t status) {
    if (result == nullptr) return;
    constexpr size_t kStatusEnd = offsetof(PlugInEventResult, status) + sizeof(result->status);
    uint32_t size;
    std::memcpy(&size, &result->size, sizeof size);
    if (size >= kStatusEnd) result->status = status;
}

}  // namespace vrv
