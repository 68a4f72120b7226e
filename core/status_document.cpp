// Placeholder until the status document lands: the open pass only.
#include "service_core.h"

bool ServiceCore::openAllPlugins() {
    openPlugins();
    return true;
}

std::string ServiceCore::statusDocumentText() const { return {}; }
