#include "event_record.h"

#include "boundary_record.h"

namespace vrv {

_PlugInEvent makeEvent() { return boundaryRecord<_PlugInEvent>(); }

}  // namespace vrv
