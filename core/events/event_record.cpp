#include "event_record.h"

#include "boundary_record.h"

#include <cstring>

namespace vrv {

_PlugInEvent makeEvent() { return boundaryRecord<_PlugInEvent>(); }

size_t readRecord(const _PlugInEvent* event, _PlugInEvent& record) {
    // Byte copies only: a sender's record may sit at any address.
    const auto* bytesAt = reinterpret_cast<const unsigned char*>(event);
    uint32_t size;
    std::memcpy(&size, bytesAt, sizeof size);
    const size_t bytes = size < sizeof record ? size : sizeof record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytesAt, bytes);
    return bytes;
}

const char* statusName(int32_t status) {
    switch (status) {
        case PE_OK:
            return "PE_OK";
        case PE_NO_MEMORY:
            return "PE_NO_MEMORY";
        case PE_NO_WAITER:
            return "PE_NO_WAITER";
        case PE_NOT_ADMITTED:
            return "PE_NOT_ADMITTED";
        case PE_FRAME_LIMIT:
            return "PE_FRAME_LIMIT";
        case PE_THROTTLED:
            return "PE_THROTTLED";
        case PE_STOPPING:
            return "PE_STOPPING";
        case PE_BAD_RECORD:
            return "PE_BAD_RECORD";
        case PE_NOT_HOLDER:
            return "PE_NOT_HOLDER";
        default:
            return "unknown status";
    }
}

void writeStatus(PlugInEventResult* result, int32_t status) {
    if (result == nullptr) return;
    constexpr size_t kStatusEnd = offsetof(PlugInEventResult, status) + sizeof(result->status);
    auto* bytesAt = reinterpret_cast<unsigned char*>(result);
    uint32_t size;
    std::memcpy(&size, bytesAt, sizeof size);
    if (size >= kStatusEnd)
        std::memcpy(bytesAt + offsetof(PlugInEventResult, status), &status, sizeof status);
}

}  // namespace vrv
