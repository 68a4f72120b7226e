// The one core object: the plugin list, the event queue and its trigger, the
// data-hold registry, the router's tables, the reply gates, the two
// long-lived threads, the executable's path and the throttling state.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "event_queue.h"
#include "mutex.h"
#include "payload_registry.h"
#include "plugin_info.h"
#include "pt.h"
#include "reply_gates.h"

class TiXmlDocument;
class EventHandlerThread;
class SchedulerThread;

// Clock and memory measure of the scheduler; tests replace them.
struct SupervisionSeams {
    std::function<time_t()> clock;
    std::function<uint32_t()> memoryInUse;
};

class ServiceCore {
  public:
    explicit ServiceCore(const wxFileName& exePath);
    ~ServiceCore();
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    // Start sequence; always true.
    bool Start();
    // Stop sequence. Harmless on a core never started, and when repeated.
    void Stop();

    // ---- router (router.cpp) -------------------------------------------
    int32_t routeEvent(const _PlugInEvent* event, PlugInEventResult* result);
    void holdData(void* buffer, uint32_t holder) { m_payloadRefs.hold(buffer, holder); }
    bool releaseData(void* buffer, uint32_t holder) { return m_payloadRefs.release(buffer, holder); }

    // ---- the core's own events (core_events.cpp) ------------------------
    void postTextEvent(const std::string& text);
    void postXmlEvent(const TiXmlDocument& document, uint32_t flags);

    // ---- reply gates ------------------------------------------------------
    void setWaiter(uint32_t cookie, pt::threadid thread, bool add) {
        m_replyGates->setWaiter(cookie, thread, add);
    }
    Waiter* findWaiter() { return m_replyGates->findWaiter(); }
    void releaseWaiter(void* data) { m_replyGates->releaseWaiter(data); }
    const std::shared_ptr<ReplyGates>& replyGates() const { return m_replyGates; }

    // ---- event handler thread (event_delivery.cpp) ----------------------
    void deliverPendingEvents() EXCLUDES(m_queueLock);
    // Events queued so far; read without the lock to see that more came.
    uint64_t queuedEvents() const { return m_queuedEvents.load(std::memory_order_acquire); }
    pt::trigger* eventTrigger() const { return m_pEventTrigger; }

    // ---- load and open passes (load_pass.cpp, status_document.cpp) ------
    bool loadAllPlugins();
    void openPlugins();
    bool openAllPlugins();
    // The status document for the current plugin list, as sent at start.
    std::string statusDocumentText() const;

    // ---- supervision (supervision/) -------------------------------------
    bool loadCoreSettings();
    void saveCoreSettings(bool enabled);
    void sendMemoryState(time_t t);
    void updateThrottling(bool low, time_t now);
    bool throttling() const { return m_throttling.load(); }
    void setSupervisionSeams(SupervisionSeams seams) { m_seams = std::move(seams); }
    const SupervisionSeams& supervisionSeams() const { return m_seams; }

    // ---- plugin list ----------------------------------------------------
    // The list itself: read and changed on the main thread only (Start,
    // Stop); the scheduler reads it while the core runs.
    std::vector<_PlugInInfo>& plugins() { return m_plugins; }
    const wxFileName& exePath() const { return m_exePath; }
    // The latest published view of the list, for any thread. Valid until
    // the core stops.
    const PluginTable& pluginTable() const { return *m_table.load(std::memory_order_acquire); }

    // Longest time Stop waits, in total, for call threads still running in
    // plugins after Close before it unloads them.
    static constexpr unsigned kCallDrainMilliseconds = 3000;

  private:
    enum class State { Constructed, Running, Stopping, Stopped };

    bool startEventThread();
    bool startScheduler();
    bool stopEventThread();
    bool stopScheduler();
    bool closeAllPlugins();
    bool unloadAllPlugins();
    void waitForPluginCalls();
    void drainRouters();
    void discardQueuedEvents() EXCLUDES(m_queueLock);
    void publishPluginTable();
    // Waits until no FlatPluginEvent call that may have seen this core is
    // still inside it.
    static void waitForEventCallsToLeave();
    int32_t route(const _PlugInEvent& event);
    int32_t routeRequest(const _PlugInEvent& event);
    int32_t queueEvent(const _PlugInEvent& event);
    void releaseBuffer(void* data, uint32_t holder);
    void postTrigger();
    void deliver(const _PlugInEvent& event);
    int32_t admitVideo(const _PlugInEvent& event) EXCLUDES(m_sourceLock);
    void forgetSource(uint32_t sourceId) EXCLUDES(m_sourceLock);

    friend class EventHandlerThread;
    friend class SchedulerThread;

    vrv::Mutex m_queueLock;
    pt::trigger* m_pEventTrigger;
    std::vector<_PlugInInfo> m_plugins;
    EventHandlerThread* m_pEventThread;
    SchedulerThread* m_pScheduler;
    EventQueue m_events GUARDED_BY(m_queueLock);
    PayloadRegistry m_payloadRefs;
    vrv::Mutex m_sourceLock;
    std::map<uint32_t, uint32_t> m_sources GUARDED_BY(m_sourceLock);
    // The lock, the cancelled cookies and the waiters, shared with the call
    // threads.
    std::shared_ptr<ReplyGates> m_replyGates;
    wxFileName m_exePath;
    std::atomic<bool> m_throttling;
    time_t m_throttleSince;

    std::atomic<State> m_state{State::Constructed};
    // Routers that found the core running and may still touch the queue or
    // the trigger; Stop waits for them before it empties the queue.
    std::atomic<int> m_activeRouters{0};
    // Set when the event handler thread is told to stop: its last pass then
    // ends with the events queued at that moment.
    std::atomic<bool> m_deliveryEnding{false};
    std::atomic<uint64_t> m_queuedEvents{0};
    std::atomic<const PluginTable*> m_table{nullptr};
    std::vector<std::unique_ptr<PluginTable>> m_tables;  // every table published; main thread
    SupervisionSeams m_seams;
};

// The one core object, for FlatPluginEvent; set by the constructor, cleared
// by the destructor.
extern std::atomic<ServiceCore*> g_pDVRCore;
// The core object owned by the application.
extern ServiceCore* g_Service;
