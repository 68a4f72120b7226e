/* SPDX-License-Identifier: MIT */
// The one core object. It owns the parts of the core and keeps the names
// that the rest of the system and the plugins see; the work is done by the
// parts: the plugin list (plugins/), the router with its video admission, the
// delivery queue, the hold registry and the delivery (events/), the reply
// gates (calls/), and the scheduler (supervision/), which sees the core only
// as a SupervisedCore.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "delivery_queue.h"
#include "event_delivery.h"
#include "event_router.h"
#include "hold_registry.h"
#include "long_call_watch.h"
#include "plugin_list.h"
#include "reply_gates.h"
#include "run_state.h"
#include "scheduler_thread.h"
#include "statistics_report.h"
#include "stop_guard.h"
#include "supervised_core.h"

class EventHandlerThread;

class ServiceCore final : public SupervisedCore {
  public:
    // `queueLimitBytes` bounds the event queue (kQueueLimitBytes for the
    // service).
    explicit ServiceCore(const wxFileName& exePath, size_t queueLimitBytes = kQueueLimitBytes);
    ~ServiceCore();
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    // Start sequence. False, with an error logged, when the event handler
    // thread or the scheduler thread cannot be started; Stop then ends what
    // was begun (every plugin is closed and unloaded).
    bool Start();
    // Stop sequence. Harmless on a core never started, and when repeated.
    void Stop();
    // Takes the core away from FlatPluginEvent, whose later calls are
    // refused with PE_STOPPING, and waits until no call that may have seen
    // it is still inside it, or until `deadline`; true when none is. Only
    // then may the core be destroyed: the destructor waits without a bound
    // for an owner that did not ask first.
    bool detach(std::chrono::steady_clock::time_point deadline);

    // The load pass over plugins/ beside the executable; false when that
    // directory cannot be listed.
    bool loadAllPlugins();
    // The open pass, then the status document to the plugins.
    bool openAllPlugins();

    // FlatPluginEvent's work: the record is read once, routed, and the
    // outcome written into the result.
    int32_t routeEvent(const _PlugInEvent* event, PlugInEventResult* result);
    // Counts a status other than PE_OK given to a sender, for the statistics;
    // safe in a signal handler.
    void countRefusal(int32_t status) { m_statistics.countRefusal(status); }

    // SupervisedCore: what the scheduler may do.
    void startStartupReads() override;
    void postTextEvent(const std::string& text) override;
    void postXmlEvent(const TiXmlDocument& document, uint32_t flags) override;
    void setThrottling(bool on) override { m_throttling.store(on); }
    bool throttling() const override { return m_throttling.load(); }
    void watchLongCalls() override;

    // The statistics report to the log (SIGUSR1).
    void logStatistics() const;

    // Has the scheduler read the settings file again (SIGHUP).
    void reloadSettings();
    // Where the plugins are found; plugins/ beside the executable unless
    // set (before Start).
    // The directories the load pass lists, in order; none set means
    // plugins/ beside the executable.
    void setPluginDirectory(const wxString& directory) { m_pluginDirectories = {directory}; }
    void setPluginDirectories(const std::vector<wxString>& directories) { m_pluginDirectories = directories; }
    std::vector<wxString> pluginDirectories() const;
    // The same, as one text for messages: the directories joined by ':'.
    wxString pluginDirectory() const;

    // The scheduler's clock and memory measure; set before Start.
    void setSupervisionSeams(SupervisionSeams seams) { m_seams = std::move(seams); }
    // The host's policy: plugin libraries stay mapped after their Unload,
    // until the process ends, so that a thread a plugin left running never
    // loses its code. Set before Start; off by default.
    void setKeepLibrariesMapped(bool keep) { m_plugins.setKeepLibrariesMapped(keep); }
    // A supervisor's watchdog (see LongCallWatch::setWatchdog); before Start.
    void setWatchdog(int64_t periodNanoseconds, void (*ping)()) {
        m_longCalls.setWatchdog(periodNanoseconds, ping);
    }

    // The host's end of a stop that a plugin's Close or Unload held: with
    // it set, each Close and Unload of the stop has kStopCallMilliseconds
    // to return. One that has not is given up on (a warning names the
    // plugin and the call; its library stays mapped, and a plugin given up
    // on in Close gets no Unload), the rest of the stop runs on a thread of
    // its own, and `finish` is called there once the core has stopped; it
    // must end the process (the thread that called Stop is still inside the
    // plugin). Without it Stop waits for every call. Set before Stop.
    void setStopTakeover(std::function<void()> finish) { m_stopTakeover = std::move(finish); }

    // The plugin list, as the main thread sees it between Start and Stop.
    const std::vector<_PlugInInfo>& plugins() const { return m_plugins.records(); }
    // The latest published view of the list, for any thread.
    const PluginTable& pluginTable() const { return m_plugins.table(); }

    // Longest time Stop waits, in total, for call threads still running in
    // plugins after Close before it unloads them.
    static constexpr unsigned kCallDrainMilliseconds = 3000;
    // Longest time Stop waits for the event handler thread: a Write or IOCTL
    // that has not returned by then is left running, and the stop goes on
    // without it.
    static constexpr unsigned kDeliveryDrainMilliseconds = 3000;
    // Longest time the stop waits for each Close and Unload when the host
    // can finish the stop without it (setStopTakeover): the bound a Write
    // gets at stop.
    static constexpr unsigned kStopCallMilliseconds = kDeliveryDrainMilliseconds;
    // Longest time Stop waits for the scheduler thread. Its tick ends at
    // once; what may not is its work on the settings file: a save takes
    // milliseconds, up to a second on a loaded system whose disk discards the
    // blocks freed by the rename, but on a disk or share that has hung it
    // never returns. The thread is then left to it, cut off from the core,
    // after as long as a Write gets at stop.
    static constexpr unsigned kSchedulerDrainMilliseconds = kDeliveryDrainMilliseconds;
    // Longest time the event handler thread's last pass delivers the events
    // queued before the stop; the rest are freed undelivered.
    static constexpr unsigned kLastPassMilliseconds = 2000;
    // The service's bound of the event queue: records and data queued and
    // not yet delivered, the same as the heap's throttling limit. Beyond it
    // every new event is refused with PE_NO_MEMORY.
    static constexpr size_t kQueueLimitBytes = 199229440u;

  private:
    // False, with an error logged, when the thread could not be started.
    bool startEventThread();
    bool startScheduler();
    void stopEventThread();
    void stopScheduler();
    // The stop from its step `from` on: step i < n is the Close of record i
    // (n records), step n + i its Unload; then the rest of the stop.
    void finishStop(size_t from);
    // The stop after the Close or Unload of `step` was given up on, on the
    // guard's thread; ends with the host's m_stopTakeover.
    void resumeStop(size_t step, std::chrono::milliseconds ran);

    wxFileName m_exePath;
    std::vector<wxString> m_pluginDirectories;
    RunState m_run;
    PluginList m_plugins;
    // The reply gates, shared with the call threads.
    std::shared_ptr<ReplyGates> m_replyGates;
    DeliveryQueue m_events;
    HoldRegistry m_holds;
    std::atomic<bool> m_throttling{false};
    EventRouter m_router;
    EventDelivery m_delivery;
    std::unique_ptr<EventHandlerThread> m_pEventThread;
    std::unique_ptr<SchedulerThread> m_pScheduler;
    // The plugin whose Write or IOCTL the last stop gave up on, and the data
    // of that call; 0 and null when none.
    uint32_t m_stuckPlugin = 0;
    void* m_stuckData = nullptr;
    // The host's end of a stop taken over, and the watch over the stop's
    // Close and Unload calls while it runs. Once a call was given up on,
    // the guard stays for the life of the process (the thread left inside
    // the call refers to it), and m_givenUpAtStop marks the records whose
    // call it was; both are then the thread's that the stop goes on on.
    std::function<void()> m_stopTakeover;
    StopGuard* m_stopGuard = nullptr;
    bool m_stopGivenUp = false;
    std::vector<bool> m_givenUpAtStop;
    SupervisionSeams m_seams;
    StatisticsReport m_statistics;
    // The scheduler thread's own.
    LongCallWatch m_longCalls;
};

// The one core object, for FlatPluginEvent; set by the constructor, cleared
// by the destructor.
extern std::atomic<ServiceCore*> g_pDVRCore;
