// Process entry: the framework creates the application object and drives it.
#include <unistd.h>

#include <cstdio>

#include <wx/app.h>
#include <wx/init.h>

#if defined(__SANITIZE_ADDRESS__)
#define VRV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRV_LEAK_CHECK 1
#endif
#endif
#ifdef VRV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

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
    RememberInheritedDescriptors();
    const int status = wxEntry(argc, argv);
    // The framework has cleaned up. What is left are the destructors of
    // statics, which plugin threads still running may use (a plugin can
    // leave one behind): the process ends here, without them.
    vrv::guard::serviceExits();
    std::fflush(nullptr);
#ifdef VRV_LEAK_CHECK
    // What the sanitizer would have checked at exit.
    __lsan_do_leak_check();
#endif
    _exit(status);
}
