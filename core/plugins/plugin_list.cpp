// SPDX-License-Identifier: MIT
#include "plugin_list.h"

#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "call_mark.h"
#include "crash_record.h"
#include "plugin_call.h"
#include "plugin_file_check.h"
#include "wait.h"

namespace {

// Where the address of each entry point is kept, in the order in which they
// are looked up.
#define VRV_ENTRY_SLOT(INDEX, Name, Records) &_PlugInInfo::pfn##Records,
constexpr PlugInEntryPoint _PlugInInfo::*kEntrySlots[PLUGIN_ENTRY_COUNT] = {PE_ENTRY_POINTS(VRV_ENTRY_SLOT)};
#undef VRV_ENTRY_SLOT

int64_t nowMilliseconds() { return vrv::steadyNanoseconds() / 1000000; }

// A library whose code has run (its constructors, perhaps its Load) may have
// left a thread in it: it is never unmapped while the process lives.
void keepMapped(std::unique_ptr<wxDynamicLibrary>& library) {
    if (library && library->IsLoaded()) library->Detach();
    library.reset();
}

// Whether the plugins directory can be listed. A missing directory is a
// setting, not a fault, and is not reported; one that exists but cannot be
// read (no permission, no descriptor left, not a directory) is an error.
bool directoryReadable(const wxString& directory) {
    const std::string path = directory.utf8_string();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        wxLogError("plugins directory %s cannot be read: %s", directory, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        wxLogError("plugins directory %s cannot be read: %s", directory, std::strerror(ENOTDIR));
        return false;
    }
    DIR* probe = opendir(path.c_str());
    if (probe == nullptr) {
        wxLogError("plugins directory %s cannot be read: %s", directory, std::strerror(errno));
        return false;
    }
    closedir(probe);
    return true;
}

// A Load or Open on the main thread: the thread's mark for the call, and
// in the crash record a mark that stays should the process end inside it.
class StartUpCall {
  public:
    explicit StartUpCall(vrv::guard::Mark mark) : m_mark(mark), m_thread(mark) {
        if (m_mark != 0) vrv::guard::markCall(m_mark);
    }
    ~StartUpCall() { end(); }
    void end() {
        if (m_mark != 0) vrv::guard::unmarkCall(m_mark);
        m_mark = 0;
        vrv::guard::t_callMark = 0;
    }
    StartUpCall(const StartUpCall&) = delete;
    StartUpCall& operator=(const StartUpCall&) = delete;

  private:
    vrv::guard::Mark m_mark;
    vrv::guard::CallMark m_thread;
};

std::string formatTime(int64_t wall) {
    const time_t t = static_cast<time_t>(wall);
    tm local{};
    char text[64] = "?";
    if (localtime_r(&t, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void logQuarantine(const wxString& name, const vrv::guard::Quarantine& quarantine) {
    wxLogError(
        "plugin %s not loaded: %s at %s; replace the file or remove %s (or start with --clear-crashes); "
        "it is tried again after %s",
        name, vrv::guard::reasonOf(quarantine), formatTime(quarantine.wallTime),
        vrv::guard::crashRecordPath(), formatTime(quarantine.endsWall));
}

// Shown to readers before the first load pass and after the last stop.
const PluginTable kNoPlugins;

}  // namespace

PluginList::PluginList() : m_table(&kNoPlugins) {}
PluginList::~PluginList() = default;

void PluginList::reset() {
    m_plugins.clear();
    publish();
}

bool PluginList::load(const std::vector<wxString>& directories, void* core, PlugInEventCallback callback,
                      const std::shared_ptr<ReplyGates>& gates) {
    m_candidates = 0;
    m_listed = false;
    m_quarantined.clear();
    std::set<uint32_t> ids;
    std::map<wxString, wxString> found;
    for (const wxString& directory : directories) loadDirectory(directory, ids, found, core, callback, gates);
    return m_listed;
}

void PluginList::loadDirectory(const wxString& directory, std::set<uint32_t>& ids,
                               std::map<wxString, wxString>& found, void* core, PlugInEventCallback callback,
                               const std::shared_ptr<ReplyGates>& gates) {
    // Missing: said once, with the plugins, by logSummary. Unreadable: an
    // error with its reason.
    if (!directoryReadable(directory)) return;
    wxDir dir;
    {
        // The framework's own message would name no reason.
        wxLogNull quiet;
        if (!dir.Open(directory)) {
            wxLogError("plugins directory %s cannot be read", directory);
            return;
        }
    }
    m_listed = true;

    wxString name;
    for (bool more = dir.GetFirst(&name, "*.so", wxDIR_FILES); more; more = dir.GetNext(&name)) {
        // A file name is one plugin: the directory listed first has it.
        const auto [first, isNew] = found.emplace(name, directory);
        if (!isNew) {
            wxLogMessage("plugin %s in %s not loaded: the one in %s, listed first, is", name, directory,
                         first->second);
            continue;
        }
        ++m_candidates;
        const wxString path = directory + "/" + name;
        std::string why;
        switch (checkPluginFile(path.ToStdString(), why)) {
            case PluginFileVerdict::Loadable:
                break;
            case PluginFileVerdict::NotRegular:
                wxLogWarning("plugin %s is %s, not a regular file; skipped", name, why);
                continue;
            case PluginFileVerdict::Broken:
                wxLogError("plugin %s is not a loadable shared object: %s; refused", name, why);
                continue;
        }
        vrv::guard::FileIdentity identity;
        vrv::guard::identityOf(path.utf8_string().c_str(), identity);
        if (const vrv::guard::Quarantine* quarantine =
                vrv::guard::quarantineOf(name.utf8_string(), identity)) {
            logQuarantine(name, *quarantine);
            m_quarantined.push_back(name.utf8_string());
            continue;
        }
        const int slot = vrv::guard::registerPlugin(name.utf8_string().c_str(), identity);
        // Its constructors run in the load: they are its Load's as far as a
        // crash or a hang is concerned.
        const vrv::guard::Mark loadMark = vrv::guard::markOf(slot, PLUGIN_ENTRY_LOAD);
        StartUpCall loading(loadMark);
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(path, wxDL_VERBATIM)) continue;
        vrv::guard::setPluginCode(slot, library->GetLibHandle());

        _PlugInInfo plugin;
        for (int entry = 0; entry < PLUGIN_ENTRY_COUNT; ++entry) {
            const char* name = entryPointName(static_cast<PlugInEntry>(entry));
            plugin.*kEntrySlots[entry] = reinterpret_cast<PlugInEntryPoint>(library->RawGetSymbol(name));
        }
        if (plugin.pfnLoad == nullptr) {
            // Said, so that a plugin built without its C entry points is not
            // a silent mystery. Its constructors have run: it stays mapped.
            const std::string mangled = mangledEntryPoint(path.ToStdString(), "Load");
            if (!mangled.empty())
                wxLogError(
                    "plugin %s has no Load entry point: it exports the C++ symbol %s instead; define the "
                    "entry points in a source that includes <vurevevuvo/plugin.h>, or declare them "
                    "extern \"C\"; refused",
                    name, mangled);
            else
                wxLogError(
                    "plugin %s has no Load entry point (usually built with hidden visibility and "
                    "without PE_EXPORT, or in C++ without extern \"C\"); refused",
                    name);
            keepMapped(library);
            continue;
        }

        PlugInLoadIn in = PE_RECORD_INIT_VERSION(PlugInLoadIn, PE_LOAD_IN_VERSION);
        in.core = core;
        in.eventCallback = callback;
        PlugInLoadOut out = PE_RECORD_INIT(PlugInLoadOut);

        const int64_t before = nowMilliseconds();
        const int32_t result = plugin.pfnLoad(&in, &out);
        const int64_t loadTime = nowMilliseconds() - before;
        loading.end();

        // A refused plugin is never called again, but Load may have started
        // a thread in it (two copies of one plugin after an update do):
        // its library stays mapped.
        if (result != 0 || out.error != 0) {
            wxLogError("plugin %s load returned %d error %d; refused", name, static_cast<int>(result),
                       static_cast<int>(out.error));
            keepMapped(library);
            continue;
        }
        if (out.id == PE_CORE_ID) {
            wxLogError("plugin %s answered Load with the service's own ID 0x%08lX; refused", name,
                       static_cast<unsigned long>(out.id));
            keepMapped(library);
            continue;
        }
        if (out.id == 0) {
            // Events it sent as its own would be read as requests.
            wxLogError("plugin %s answered Load with ID 0, the ID of requests; refused", name);
            keepMapped(library);
            continue;
        }
        if (!ids.insert(out.id).second) {
            wxLogError("plugin %s ID 0x%08lX already loaded; refused", name,
                       static_cast<unsigned long>(out.id));
            keepMapped(library);
            continue;
        }
        vrv::guard::setPluginId(slot, out.id);
        plugin.guardSlot = slot;
        plugin.admission->setGuardSlot(slot);
        plugin.library = std::move(library);
        plugin.loadInfo = out;
        plugin.fileName = name.ToStdString();
        plugin.loadTime = loadTime;

        if (out.startThread != 0)
            plugin.ioctlThread = startIoctlStart(gates, plugin.pfnIoctl, plugin.admission);

        if (out.id == PE_FIRST_PLUGIN_ID && !m_plugins.empty())
            m_plugins.insert(m_plugins.begin(), std::move(plugin));
        else
            m_plugins.push_back(std::move(plugin));
        publish();
    }
}

void PluginList::open() {
    for (_PlugInInfo& plugin : m_plugins) {
        if (!plugin.library || plugin.pfnOpen == nullptr) continue;
        PlugInOpenIn in = PE_RECORD_INIT(PlugInOpenIn);
        PlugInOpenOut out = PE_RECORD_INIT(PlugInOpenOut);
        const int64_t before = nowMilliseconds();
        {
            StartUpCall opening(vrv::guard::markOf(plugin.guardSlot, PLUGIN_ENTRY_OPEN));
            plugin.openCode = plugin.pfnOpen(&in, &out);
        }
        plugin.openTime = nowMilliseconds() - before;
        if (plugin.openCode != 0)
            wxLogWarning("plugin %s: Open returned %d; it stays in service", plugin.fileName.c_str(),
                         static_cast<int>(plugin.openCode));
    }
}

void PluginList::startStartupReads(const std::shared_ptr<ReplyGates>& gates) {
    for (_PlugInInfo& plugin : m_plugins) {
        if (plugin.library != nullptr && plugin.loadInfo.acceptsRead != 0)
            plugin.readThread = startStartupRead(gates, plugin.pfnRead, plugin.admission);
    }
}

void PluginList::beginClose() {
    // No call begins in a plugin from now on: Close is the last thing a
    // plugin hears of before Unload, apart from calls already under way.
    for (_PlugInInfo& plugin : m_plugins) plugin.admission->refuseNew();
    if (!m_plugins.empty()) {
        std::sort(m_plugins.begin(), m_plugins.end(), compare_watchdogServices);
        publish();
    }
}

void PluginList::StopCall::operator()() const {
    const vrv::guard::CallMark marked(mark);
    if (entry == PLUGIN_ENTRY_CLOSE) {
        PlugInCloseIn in = PE_RECORD_INIT(PlugInCloseIn);
        PlugInCloseOut out = PE_RECORD_INIT(PlugInCloseOut);
        function(&in, &out);
    } else {
        PlugInUnloadIn in = PE_RECORD_INIT(PlugInUnloadIn);
        PlugInUnloadOut out = PE_RECORD_INIT(PlugInUnloadOut);
        function(&in, &out);
    }
}

PluginList::StopCall PluginList::closeCall(size_t index) {
    _PlugInInfo& plugin = m_plugins[index];
    if (!plugin.library) return {};
    plugin.readThread = nullptr;
    plugin.writeThread = nullptr;
    return {PLUGIN_ENTRY_CLOSE, plugin.pfnClose, vrv::guard::markOf(plugin.guardSlot, PLUGIN_ENTRY_CLOSE)};
}

bool PluginList::waitForCalls(std::chrono::steady_clock::time_point deadline,
                              const std::function<void()>& between) {
    const auto idle = [this] {
        return std::none_of(m_plugins.begin(), m_plugins.end(), [](const _PlugInInfo& plugin) {
            return plugin.library && plugin.admission->running() != 0;
        });
    };
    return vrv::pollUntil(deadline, 10, idle, between);
}

PluginList::StopCall PluginList::unloadCall(size_t index) {
    _PlugInInfo& plugin = m_plugins[index];
    if (!plugin.library) return {};
    plugin.ioctlThread = nullptr;
    return {PLUGIN_ENTRY_UNLOAD, plugin.pfnUnload, vrv::guard::markOf(plugin.guardSlot, PLUGIN_ENTRY_UNLOAD)};
}

void PluginList::release(size_t index, bool callStuck) {
    _PlugInInfo& plugin = m_plugins[index];
    if (!plugin.library) return;
    if (plugin.admission->running() != 0) {
        // Its code is still running on a call thread: keep it mapped for
        // the life of the process rather than pull it from under the call.
        wxLogWarning("plugin %s still has %u call(s) running; its library stays loaded",
                     plugin.fileName.c_str(), static_cast<unsigned>(plugin.admission->running()));
        plugin.library->Detach();
    } else if (callStuck || m_keepLibrariesMapped) {
        // A thread of the plugin may outlive its Unload, or is still inside
        // its Close or Unload.
        plugin.library->Detach();
    } else if (plugin.library->IsLoaded()) {
        plugin.library->Unload();
    }
    plugin.library.reset();
}

void PluginList::endUnload() {
    m_plugins.clear();
    m_table.store(&kNoPlugins, std::memory_order_release);
}

void PluginList::close() {
    beginClose();
    for (size_t index = 0; index < m_plugins.size(); ++index)
        if (const StopCall call = closeCall(index)) call();
}

void PluginList::unload() {
    for (size_t index = 0; index < m_plugins.size(); ++index) {
        if (const StopCall call = unloadCall(index)) call();
        release(index, false);
    }
    endUnload();
}

void PluginList::withdraw(bool readerStuck) {
    m_table.store(&kNoPlugins, std::memory_order_release);
    if (readerStuck) {
        // Never freed, and still reachable: not a leak, the stuck call's.
        static auto& stuckTables = *new std::vector<std::unique_ptr<PluginTable>>;
        for (std::unique_ptr<PluginTable>& table : m_tables) stuckTables.push_back(std::move(table));
    }
    m_tables.clear();
}

void PluginList::publish() {
    auto table = std::make_unique<PluginTable>();
    table->plugins.reserve(m_plugins.size());
    for (const _PlugInInfo& plugin : m_plugins) {
        if (!plugin.library) continue;
        PluginRoute route;
        route.id = plugin.loadInfo.id;
        std::copy(std::begin(plugin.loadInfo.services), std::end(plugin.loadInfo.services), route.services);
        route.acceptsRead = plugin.loadInfo.acceptsRead != 0;
        route.acceptsWrite = plugin.loadInfo.acceptsWrite != 0;
        route.pfnRead = plugin.pfnRead;
        route.pfnWrite = plugin.pfnWrite;
        route.pfnIoctl = plugin.pfnIoctl;
        route.admission = plugin.admission;
        route.callStats = plugin.callStats;
        route.fileName = plugin.fileName;
        route.guardSlot = plugin.guardSlot;
        table->plugins.push_back(std::move(route));
    }
    m_table.store(table.get(), std::memory_order_release);
    // Readers may still walk an older table; all are kept until the stop.
    m_tables.push_back(std::move(table));
}

void PluginList::logSummary(const wxString& directory) const {
    for (const _PlugInInfo& plugin : m_plugins) {
        if (!plugin.library) continue;
        const PlugInLoadOut& info = plugin.loadInfo;
        wxString masks;
        for (int k = 0; k < PE_SERVICE_MASKS; ++k)
            masks += wxString::Format("%s0x%08lX", k == 0 ? "" : "/",
                                      static_cast<unsigned long>(info.services[k]));
        wxLogMessage(
            "plugin %s: ID 0x%08lX, Read %s, Write %s, masks %s, watchdog 0x%08lX, Load 0 (%lld ms), "
            "Open %d (%lld ms)",
            plugin.fileName.c_str(), static_cast<unsigned long>(info.id), info.acceptsRead ? "yes" : "no",
            info.acceptsWrite ? "yes" : "no", masks, static_cast<unsigned long>(info.watchdogServices),
            static_cast<long long>(plugin.loadTime), static_cast<int>(plugin.openCode),
            static_cast<long long>(plugin.openTime));
    }
    size_t loaded = 0;
    for (const _PlugInInfo& plugin : m_plugins) loaded += plugin.library ? 1 : 0;
    if (!m_listed)
        wxLogWarning("plugins directory %s does not exist or cannot be listed: no plugins loaded", directory);
    else if (m_candidates == 0)
        wxLogWarning("no plugins (*.so) in %s", directory);
    wxLogMessage("loaded %zu of %zu plugins from %s", loaded, m_candidates, directory);
    if (!m_quarantined.empty()) {
        wxString names;
        for (const std::string& name : m_quarantined) names += (names.empty() ? "" : ", ") + wxString(name);
        wxLogMessage("quarantined, not loaded: %s", names);
    }
}
