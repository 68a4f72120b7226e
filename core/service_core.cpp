#include "service_core.h"

#include <wx/dynlib.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "event_handler_thread.h"
#include "scheduler_thread.h"

std::atomic<ServiceCore*> g_pDVRCore{nullptr};
ServiceCore* g_Service = nullptr;

namespace {
// Shown to readers before the first load pass and after the last stop.
const PluginTable kNoPlugins;
}  // namespace

ServiceCore::ServiceCore(const wxFileName& exePath)
    : m_pEventTrigger(nullptr),
      m_pEventThread(nullptr),
      m_pScheduler(nullptr),
      m_replyGates(std::make_shared<ReplyGates>()),
      m_exePath(exePath),
      m_throttling(false),
      m_throttleSince(0) {
    m_table.store(&kNoPlugins, std::memory_order_release);
    g_pDVRCore.store(this);
}

ServiceCore::~ServiceCore() {
    // The owner stops a started core first; should it not, stopping here is
    // still better than leaving threads running on a destroyed object.
    if (m_state.load() == State::Running) Stop();
    ServiceCore* self = this;
    g_pDVRCore.compare_exchange_strong(self, nullptr);
    waitForEventCallsToLeave();
}

bool ServiceCore::Start() {
    m_pEventTrigger = new pt::trigger(true, false);
    m_plugins.clear();
    publishPluginTable();
    m_deliveryEnding.store(false);
    m_state.store(State::Running);
    loadAllPlugins();
    openAllPlugins();
    startEventThread();
    startScheduler();
    return true;
}

void ServiceCore::Stop() {
    stopScheduler();
    stopEventThread();
    // From here on nothing is delivered any more: events and requests are
    // refused, and a reply must not wait for a buffer that nobody will free.
    if (m_state.load() == State::Running) m_state.store(State::Stopping);
    drainRouters();
    closeAllPlugins();
    waitForPluginCalls();
    unloadAllPlugins();
    discardQueuedEvents();
    // Whatever plugins still kept has no holder left that could give it back.
    m_payloadRefs.freeAll();
    m_table.store(&kNoPlugins, std::memory_order_release);
    m_tables.clear();
    delete m_pEventTrigger;
    m_pEventTrigger = nullptr;
    if (m_state.load() == State::Stopping) m_state.store(State::Stopped);
}

bool ServiceCore::startEventThread() {
    m_pEventThread = new EventHandlerThread(this);
    m_pEventThread->start();
    return true;
}

bool ServiceCore::startScheduler() {
    m_pScheduler = new SchedulerThread(this);
    m_pScheduler->start();
    return true;
}

namespace {
template <typename Thread>
void finish(Thread*& thread) {
    while (thread->get_running() && !thread->get_finished()) pt::psleep(100);
    delete thread;
    thread = nullptr;
}
}  // namespace

bool ServiceCore::stopScheduler() {
    if (m_pScheduler == nullptr) return true;
    m_pScheduler->signal();
    finish(m_pScheduler);
    return true;
}

bool ServiceCore::stopEventThread() {
    if (m_pEventThread == nullptr) return true;
    m_deliveryEnding.store(true);
    m_pEventThread->signal();
    m_pEventTrigger->post();
    finish(m_pEventThread);
    return true;
}

bool ServiceCore::closeAllPlugins() {
    // No call begins in a plugin from now on: Close is the last thing a
    // plugin hears of before Unload, apart from calls already under way.
    for (_PlugInInfo& plugin : m_plugins) plugin.calls->close();
    if (!m_plugins.empty()) {
        std::sort(m_plugins.begin(), m_plugins.end(), compare_watchdogServices);
        publishPluginTable();
    }
    for (size_t i = 0; i < m_plugins.size(); ++i) {
        _PlugInInfo& plugin = m_plugins[i];
        if (!plugin.library) continue;
        plugin.readThread = nullptr;
        plugin.writeThread = nullptr;
        if (plugin.pfnClose == nullptr) continue;
        PlugInCloseIn in{sizeof(PlugInCloseIn), 1, 0};
        PlugInCloseOut out{sizeof(PlugInCloseOut), 1, 0};
        plugin.pfnClose(&in, &out);
    }
    return true;
}

void ServiceCore::waitForPluginCalls() {
    // One bound for the whole service: a plugin that never returns costs
    // this much once, not once per plugin.
    // A deadline on the clock, not a count of sleeps, so that a busy
    // machine does not stretch it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallDrainMilliseconds);
    for (;;) {
        bool busy = false;
        for (const _PlugInInfo& plugin : m_plugins)
            busy = busy || (plugin.library && plugin.calls->busy() != 0);
        if (!busy || std::chrono::steady_clock::now() >= deadline) return;
        m_replyGates->openAll();
        pt::psleep(10);
    }
}

bool ServiceCore::unloadAllPlugins() {
    for (size_t i = 0; i < m_plugins.size(); ++i) {
        _PlugInInfo& plugin = m_plugins[i];
        if (!plugin.library) continue;
        plugin.ioctlThread = nullptr;
        if (plugin.pfnUnload != nullptr) {
            PlugInUnloadIn in{sizeof(PlugInUnloadIn), 1};
            PlugInUnloadOut out{sizeof(PlugInUnloadOut), 1, 0};
            plugin.pfnUnload(&in, &out);
        }
        if (plugin.calls->busy() != 0) {
            // Its code is still running on a call thread: keep it mapped for
            // the life of the process rather than pull it from under the call.
            wxLogWarning("plugin %s still has %u call(s) running; its library stays loaded",
                         plugin.fileName.c_str(), static_cast<unsigned>(plugin.calls->busy()));
            plugin.library->Detach();
        } else if (plugin.library->IsLoaded()) {
            plugin.library->Unload();
        }
        plugin.library.reset();
    }
    m_plugins.clear();
    m_table.store(&kNoPlugins, std::memory_order_release);
    return true;
}

void ServiceCore::drainRouters() {
    while (m_activeRouters.load() != 0) {
        m_replyGates->openAll();
        pt::psleep(1);
    }
}

void ServiceCore::discardQueuedEvents() {
    EventQueue events;
    {
        vrv::MutexLock lock(m_queueLock);
        events.swap(m_events);
    }
    for (; !events.empty(); events.pop()) std::free(events.front().data);
}

void ServiceCore::publishPluginTable() {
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
        route.calls = plugin.calls;
        table->plugins.push_back(std::move(route));
    }
    m_table.store(table.get(), std::memory_order_release);
    // Readers may still walk an older table; all are kept until the stop.
    m_tables.push_back(std::move(table));
}
