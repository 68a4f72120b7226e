// The load pass (find, load, screen and place every plugin in plugins/
// beside the executable) and the open pass.
#include <wx/datetime.h>
#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <cstring>
#include <set>

#include "plugin_call.h"
#include "plugin_file_check.h"
#include "service_core.h"

namespace {

// The position of each name must equal the value of its PLUGIN_ENTRY_ constant, since the load
// pass uses one index for both.
const char* const kEntryNames[PLUGIN_ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                                     "Read", "Write",  "Seek", "IOCTL"};

int64_t nowMilliseconds() { return wxDateTime::UNow().GetValue().GetValue(); }

}  // namespace

// Returns false only when the directory is missing or cannot be opened. A plugin that fails a step
// is skipped and the pass goes on, so true does not mean that a plugin was loaded.
bool ServiceCore::loadAllPlugins() {
    const wxString directory = m_exePath.GetPath(wxPATH_GET_VOLUME) + "/plugins";
    wxDir dir;
    {
        // A missing plugins directory is a setting, not a fault.
        wxLogNull quiet;
        if (!wxDir::Exists(directory) || !dir.Open(directory)) return false;
    }

    std::set<uint32_t> ids;
    wxString name;
    for (bool more = dir.GetFirst(&name, "*.so", wxDIR_FILES); more; more = dir.GetNext(&name)) {
        const wxString path = directory + "/" + name;
        std::string why;
        // Checked before the library is mapped: touching a mapped page past the end of a truncated
        // file raises SIGBUS, which no return value would report.
        if (!segmentsWithinFile(path.ToStdString(), why)) {
            wxLogError("plugin %s is not a loadable shared object: %s", name, why);
            continue;
        }
        // Owned by this iteration until it moves into the record, so each continue below also
        // releases the library.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(path, wxDL_VERBATIM)) continue;

        PlugInEntryPoint entries[PLUGIN_ENTRY_COUNT];
        // A missing symbol becomes null; only a missing Load rejects the plugin.
        for (int i = 0; i < PLUGIN_ENTRY_COUNT; ++i)
            entries[i] = reinterpret_cast<PlugInEntryPoint>(library->RawGetSymbol(kEntryNames[i]));
        if (entries[PLUGIN_ENTRY_LOAD] == nullptr) {
            // Released with the library object; said, so that a plugin built
            // without its C entry points is not a silent mystery.
            wxLogWarning("plugin %s has no Load entry point", name);
            continue;
        }

        PlugInLoadIn in;
        std::memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.version = PE_LOAD_IN_VERSION;
        in.core = this;
        in.eventCallback = &FlatPluginEvent;
        PlugInLoadOut out;
        std::memset(&out, 0, sizeof out);
        out.size = sizeof out;
        out.version = 1;

        const int64_t before = nowMilliseconds();
        const int32_t result = entries[PLUGIN_ENTRY_LOAD](&in, &out);
        const int64_t loadTime = nowMilliseconds() - before;

        if (result != 0 || out.error != 0) {
            wxLogError("plugin %s load returned %d error %d", name, static_cast<int>(result),
                       static_cast<int>(out.error));
            continue;
        }
        // The first file to claim an ID keeps it: if two files report ID 5, the second insert
        // fails and that library is released.
        if (!ids.insert(out.id).second) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(out.id));
            continue;
        }

        _PlugInInfo plugin;
        plugin.library = std::move(library);
        plugin.pfnLoad = entries[PLUGIN_ENTRY_LOAD];
        plugin.pfnUnload = entries[PLUGIN_ENTRY_UNLOAD];
        plugin.pfnOpen = entries[PLUGIN_ENTRY_OPEN];
        plugin.pfnClose = entries[PLUGIN_ENTRY_CLOSE];
        plugin.pfnRead = entries[PLUGIN_ENTRY_READ];
        plugin.pfnWrite = entries[PLUGIN_ENTRY_WRITE];
        plugin.pfnSeek = entries[PLUGIN_ENTRY_SEEK];
        plugin.pfnIoctl = entries[PLUGIN_ENTRY_IOCTL];
        plugin.loadInfo = out;
        plugin.fileName = name.ToStdString();
        plugin.loadTime = loadTime;

        // May run before the record is moved into the list, because the call is given the entry
        // point and the shared gate, not the record's address.
        if (out.startThread != 0) startIoctlThread(this, plugin);

        // The plugin with this ID goes to the front whenever it is found; the others keep their
        // load order. Loading A, B and then this one gives this one, A, B.
        if (out.id == PE_FIRST_PLUGIN_ID && !m_plugins.empty())
            m_plugins.insert(m_plugins.begin(), std::move(plugin));
        else
            m_plugins.push_back(std::move(plugin));
        // Other threads read the published table and not m_plugins, so the change to the list
        // reaches them only through this call.
        publishPluginTable();
    }
    return true;
}

// Opens in list order. A nonzero Open code is only stored and the plugin stays in the list; a
// plugin without Open keeps code 0 and time 0.
void ServiceCore::openPlugins() {
    for (size_t i = 0; i < m_plugins.size(); ++i) {
        _PlugInInfo& plugin = m_plugins[i];
        if (!plugin.library || plugin.pfnOpen == nullptr) continue;
        PlugInOpenIn in;
        std::memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.version = 1;
        PlugInOpenOut out;
        std::memset(&out, 0, sizeof out);
        out.size = sizeof out;
        out.version = 1;
        const int64_t before = nowMilliseconds();
        plugin.openCode = plugin.pfnOpen(&in, &out);
        plugin.openTime = nowMilliseconds() - before;
    }
}
