// SPDX-License-Identifier: MIT
#include "service_core.h"

#include <tinyxml.h>
#include <wx/log.h>

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "caller_marks.h"
#include "core_document.h"
#include "event_handler_thread.h"
#include "event_record.h"
#include "request_reads.h"
#include "state_directory.h"
#include "status_document.h"
#include "trace.h"
#include "wait.h"

std::atomic<ServiceCore*> g_pDVRCore{nullptr};

static_assert(ServiceCore::kQueueLimitBytes == kMemoryLimit, "the queue's bound is the throttling limit");
static_assert(ServiceCore::kLastPassMilliseconds < ServiceCore::kDeliveryDrainMilliseconds,
              "the last pass ends before the stop gives the event handler thread up");

namespace {

// Threads a stop went on without, with what they may still use. Never
// deleted: each thread may still come back from where it was held, and then
// ends without touching its core.
struct Abandoned {
    // Event handler threads given up on inside a plugin, and the data of
    // their calls.
    std::vector<std::unique_ptr<EventHandlerThread>> threads;
    std::vector<void*> data;
    // Scheduler threads given up on inside their work on the settings file.
    std::vector<std::unique_ptr<SchedulerThread>> schedulers;
};
Abandoned& abandoned() {
    static auto* left = new Abandoned;
    return *left;
}

}  // namespace

namespace {

// Set in a child process forked after the service's core started: nothing
// sent there can ever be delivered, and the locks the child inherited may
// be held by threads that do not exist in it.
std::atomic<bool> g_forkedChild{false};
void markForkedChild() { g_forkedChild.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, &markForkedChild);

// FlatPluginEvent calls under way on this thread: more than one only when a
// signal handler that interrupted the call calls it again, which would take
// locks the interrupted call may hold.
thread_local int t_eventDepth = 0;

// A status for a call that must not touch the core's locks: only the
// record's size is read.
void refuseOutright(const _PlugInEvent* event, PlugInEventResult* result, int32_t status) {
    if (event != nullptr) vrv::writeStatus(result, status);
}

}  // namespace

extern "C" int32_t FlatPluginEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    if (g_forkedChild.load(std::memory_order_relaxed)) {
        refuseOutright(event, result, PE_FORKED_CHILD);
        return 0;
    }
    if (t_eventDepth != 0) {
        if (ServiceCore* core = g_pDVRCore.load()) core->countRefusal(PE_REENTERED);
        refuseOutright(event, result, PE_REENTERED);
        return 0;
    }
    ++t_eventDepth;
    {
        // The core waits for the callers inside before it is destroyed.
        const vrv::CallerMarks::Scope inside;
        if (ServiceCore* core = g_pDVRCore.load()) {
            core->routeEvent(event, result);
        } else if (event != nullptr) {
            vrv::writeStatus(result, PE_STOPPING);
        }
    }
    --t_eventDepth;
    return 0;
}

ServiceCore::ServiceCore(const wxFileName& exePath, size_t queueLimitBytes)
    : m_exePath(exePath),
      m_replyGates(std::make_shared<ReplyGates>()),
      m_events(queueLimitBytes),
      m_router(m_run, m_events, m_holds, m_replyGates, m_plugins, m_throttling),
      m_delivery(m_events, m_holds, m_plugins),
      m_statistics(m_events, m_delivery, m_holds, m_plugins, m_throttling),
      m_longCalls(m_delivery, m_plugins) {
    g_pDVRCore.store(this);
}

ServiceCore::~ServiceCore() {
    // The owner stops a started core first; should it not, stopping here is
    // still better than leaving threads running on a destroyed object.
    if (m_run.running()) Stop();
    detach(vrv::kNoDeadline);
}

bool ServiceCore::detach(std::chrono::steady_clock::time_point deadline) {
    ServiceCore* self = this;
    g_pDVRCore.compare_exchange_strong(self, nullptr);
    return vrv::CallerMarks::waitForCallers(deadline, [] {});
}

bool ServiceCore::Start() {
    // This process serves from now on, even when it was forked from one that
    // had a core (the daemon is a child of its launcher).
    g_forkedChild.store(false, std::memory_order_relaxed);
    m_plugins.reset();
    m_delivery.resetEnd();
    m_stuckPlugin = 0;
    m_stuckData = nullptr;
    m_statistics.started();
    m_longCalls.reset();
    m_run.set(RunState::State::Running);
    loadAllPlugins();
    openAllPlugins();
    m_plugins.logSummary(pluginDirectory());
    // Without the event thread nothing is ever delivered; without the
    // scheduler no start-up Read, settings or throttling: not a service.
    if (!startEventThread()) return false;
    return startScheduler();
}

void ServiceCore::Stop() {
    stopScheduler();
    stopEventThread();
    // From here on nothing is delivered any more: events and requests are
    // refused, and a reply must not wait for a buffer that nobody will free.
    m_run.advance(RunState::State::Running, RunState::State::Stopping);
    vrv::CallerMarks::waitForCallers([this] { m_replyGates->openAll(); });
    m_plugins.beginClose();
    m_givenUpAtStop.assign(m_plugins.records().size(), false);
    if (m_stopTakeover && !m_plugins.records().empty() && m_stopGuard == nullptr) {
        auto guard = std::make_unique<StopGuard>(
            std::chrono::milliseconds(kStopCallMilliseconds),
            [this](size_t step, std::chrono::milliseconds ran) { resumeStop(step, ran); });
        if (guard->arm()) m_stopGuard = guard.release();
    }
    finishStop(0);
}

void ServiceCore::finishStop(size_t from) {
    const size_t count = m_plugins.records().size();
    const auto make = [this](size_t step, const PluginList::StopCall& call) {
        if (!call) return;
        if (m_stopGuard != nullptr)
            m_stopGuard->call(step, call);
        else
            call();
    };
    for (size_t index = from; index < count; ++index) make(index, m_plugins.closeCall(index));
    if (from <= count) {
        // One bound for the whole service: a plugin that never returns costs
        // this much once, not once per plugin.
        m_plugins.waitForCalls(vrv::deadlineIn(std::chrono::milliseconds(kCallDrainMilliseconds)),
                               [this] { m_replyGates->openAll(); });
        if (m_stuckPlugin != 0) {
            // Its Write or IOCTL still runs: its library stays mapped.
            for (_PlugInInfo& plugin : m_plugins.records())
                if (plugin.library && plugin.loadInfo.id == m_stuckPlugin) plugin.admission->pin();
        }
    }
    for (size_t step = std::max(from, count); step < 2 * count; ++step) {
        const size_t index = step - count;
        if (!m_givenUpAtStop[index]) make(step, m_plugins.unloadCall(index));
        m_plugins.release(index, m_givenUpAtStop[index]);
    }
    if (m_stopGuard != nullptr) {
        m_stopGuard->disarm();
        if (!m_stopGivenUp) {
            delete m_stopGuard;
            m_stopGuard = nullptr;
        }
    }
    m_plugins.endUnload();
    // Queued events were never delivered, so no one else holds their data;
    // whatever plugins still kept has no holder left that could give it
    // back. The data of a call given up on stays: the plugin may still be
    // using it.
    const size_t discarded = m_delivery.discardedAtEnd() + m_events.discardAll(m_holds.copies());
    m_holds.freeAll(m_stuckData);
    if (discarded != 0) wxLogWarning("%zu queued events discarded at stop", discarded);
    // A Write or IOCTL given up on still reads the table it was called from.
    m_plugins.withdraw(m_stuckPlugin != 0);
    endReadStartEpisode();
    vrv::flushDeferredWarnings();
    m_run.advance(RunState::State::Stopping, RunState::State::Stopped);
}

void ServiceCore::resumeStop(size_t step, std::chrono::milliseconds ran) {
    m_stopGivenUp = true;
    const size_t count = m_plugins.records().size();
    const bool closing = step < count;
    const size_t index = closing ? step : step - count;
    m_givenUpAtStop[index] = true;
    wxLogWarning(
        "plugin %s has not returned from %s for %lld ms; the stop goes on without it%s, and the plugin's "
        "library stays loaded",
        m_plugins.records()[index].fileName.c_str(), closing ? "Close" : "Unload",
        static_cast<long long>(ran.count()), closing ? " (it gets no Unload)" : "");
    if (!closing) m_plugins.release(index, true);
    finishStop(step + 1);
    m_stopTakeover();
}

std::vector<wxString> ServiceCore::pluginDirectories() const {
    if (m_pluginDirectories.empty()) return {m_exePath.GetPath(wxPATH_GET_VOLUME) + "/plugins"};
    return m_pluginDirectories;
}

wxString ServiceCore::pluginDirectory() const {
    wxString named;
    for (const wxString& directory : pluginDirectories()) named += (named.empty() ? "" : ":") + directory;
    return named;
}

bool ServiceCore::loadAllPlugins() {
    return m_plugins.load(pluginDirectories(), this, &FlatPluginEvent, m_replyGates);
}

void ServiceCore::reloadSettings() {
    if (m_pScheduler) m_pScheduler->reloadSettings();
}

bool ServiceCore::openAllPlugins() {
    m_plugins.open();
    postXmlEvent(statusDocument(m_exePath.GetFullName().utf8_string(), m_plugins.records()), PE_TARGETED);
    return true;
}

bool ServiceCore::startEventThread() {
    m_pEventThread = std::make_unique<EventHandlerThread>(m_events, m_delivery);
    if (m_pEventThread->start()) return true;
    wxLogError("the event handler thread could not be started");
    return false;
}

bool ServiceCore::startScheduler() {
    m_pScheduler = std::make_unique<SchedulerThread>(*this, m_seams);
    if (m_pScheduler->start()) return true;
    wxLogError("the scheduler thread could not be started");
    return false;
}

void ServiceCore::stopScheduler() {
    if (!m_pScheduler) return;
    if (m_pScheduler->end(kSchedulerDrainMilliseconds)) {
        m_pScheduler.reset();  // joins
        return;
    }
    // Cut off from the core: the thread object stays with the thread.
    wxLogWarning(
        "the scheduler thread has not ended %u ms into the stop: its read or save of the settings file %s "
        "has not returned; the stop goes on without it, and the file keeps its old content or gets the new "
        "one whole",
        kSchedulerDrainMilliseconds, vrv::statePath(documentName));
    try {
        abandoned().schedulers.push_back(std::move(m_pScheduler));
    } catch (const std::bad_alloc&) {
        (void)m_pScheduler.release();
    }
}

void ServiceCore::stopEventThread() {
    if (!m_pEventThread) return;
    const auto begun = vrv::Clock::now();
    m_delivery.beginEnd(begun + std::chrono::milliseconds(kLastPassMilliseconds));
    m_pEventThread->signal();
    m_events.wake();
    // A thread that never started has nothing to finish.
    const auto finished = [this] { return !m_pEventThread->get_running() || m_pEventThread->get_finished(); };
    auto deadline = begun + std::chrono::milliseconds(kDeliveryDrainMilliseconds);
    DeliveryCall& call = *m_delivery.call();
    uint32_t id = 0;
    bool givenUp = false;
    while (!vrv::pollUntil(deadline, 1, finished)) {
        // Past the last pass's deadline the thread delivers nothing more:
        // outside a plugin it ends by itself at once.
        givenUp = call.calling(id) && call.abandon(id);
        if (givenUp) break;
        deadline = vrv::Clock::now() + std::chrono::milliseconds(10);
    }
    if (finished()) {
        m_pEventThread.reset();  // joins
        // Came back from the call just as it was given up on: what it had
        // taken stays undelivered.
        if (givenUp) m_delivery.forgetBatch(nullptr);
        return;
    }
    // Given up inside plugin `id`: the thread object stays with the thread,
    // which touches nothing of the core once the call returns.
    m_stuckPlugin = id;
    m_stuckData = call.data.load(std::memory_order_acquire);
    wxString name = wxString::Format("with ID 0x%x", id);
    for (const _PlugInInfo& plugin : m_plugins.records())
        if (plugin.library && plugin.loadInfo.id == id) name = plugin.fileName;
    const long long ms = (vrv::coarseNanoseconds() - call.start()) / 1000000;
    wxLogWarning(
        "plugin %s has not returned from Write or IOCTL for %lld ms; the stop goes on without "
        "the event handler thread, and the plugin's library stays loaded",
        name, ms);
    // The object, and the data of the call (the plugin may still use it),
    // stay for the life of the process.
    m_pEventThread->detach();
    Abandoned& left = abandoned();
    try {
        left.threads.push_back(std::move(m_pEventThread));
        left.data.push_back(m_stuckData);
    } catch (const std::bad_alloc&) {
        (void)m_pEventThread.release();
    }
    m_delivery.forgetBatch(m_stuckData);
}

int32_t ServiceCore::routeEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    if (event == nullptr) return 0;
    // The core's own messages come here without FlatPluginEvent.
    const vrv::CallerMarks::Scope inside;
    // Read the sender's record once: it may change it on another thread.
    _PlugInEvent record;
    const size_t bytes = vrv::readRecord(event, record);
    const int32_t status =
        bytes < vrv::bytesNeeded(record)
            ? vrv::traceRefusal(record, PE_BAD_RECORD, "the record is too short for its kind")
            : m_router.route(record);
    m_statistics.countRefusal(status);
    vrv::writeStatus(result, status);
    return 0;
}

void ServiceCore::startStartupReads() { m_plugins.startStartupReads(m_replyGates); }

namespace {

void postCoreEvent(ServiceCore& core, const std::string& text, uint32_t flags, uint32_t eventClass) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.length = static_cast<uint32_t>(text.size());
    event.data = text.empty() ? nullptr : const_cast<char*>(text.data());
    event.sourceId = PE_CORE_ID;
    event.flags = flags;
    event.eventClass = eventClass;
    PlugInEventResult result = PE_RECORD_INIT(PlugInEventResult);
    const EventRouter::OwnMessage own;
    core.routeEvent(&event, &result);
}

}  // namespace

void ServiceCore::postTextEvent(const std::string& text) {
    postCoreEvent(*this, text, PE_SELECT_7, PE_TEXT_CLASS);
}

void ServiceCore::postXmlEvent(const TiXmlDocument& document, uint32_t flags) {
    postCoreEvent(*this, vrv::compactText(document), flags, PE_XML_CLASS);
}

void ServiceCore::watchLongCalls() { m_longCalls.check(); }

void ServiceCore::logStatistics() const { m_statistics.log(m_pScheduler.get()); }
