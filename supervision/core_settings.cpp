// Placeholder until the settings land.
#include "service_core.h"

bool ServiceCore::loadCoreSettings() { return true; }
void ServiceCore::saveCoreSettings(bool) {}
