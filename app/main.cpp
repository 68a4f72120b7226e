// SPDX-License-Identifier: MIT
// Process entry: the framework creates the application object and drives it.
#include <wx/app.h>
#include <wx/init.h>

#include "crash_handler.h"
#include "inherited_descriptors.h"
#include "server_app.h"

namespace {

wxAppConsole* wxCreateApp() {
    // The library must be the build the service was compiled against.
    wxAppConsoleBase::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "vurevevuvo");
    return new tqServerApp;
}

wxAppInitializer g_appInitializer(&wxCreateApp);

}  // namespace

int main(int argc, char** argv) {
    // Before the framework or the service opens anything of its own.
    OpenClosedStandardDescriptors();
    RememberInheritedDescriptors();
    const int status = wxEntry(argc, argv);
    // From here on an exit is the service's own.
    vrv::guard::serviceExits();
    return status;
}
