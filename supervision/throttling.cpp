// Placeholder until throttling lands.
#include "service_core.h"

void ServiceCore::sendMemoryState(time_t) {}
void ServiceCore::updateThrottling(bool, time_t) {}
