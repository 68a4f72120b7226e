/*
 * Builds zeroed event records, size and version filled in.
 */
#include "event_record.h"

#include <cstring>

namespace vrv {

_PlugInEvent makeEvent() {
    _PlugInEvent event;
    // Must precede the stores below, which it would wipe.
    std::memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    return event;
}

}  // namespace vrv
