// The event handler thread: takes queued events in order and hands each to
// the plugins in list order, keeping the data-hold registry up to date so
// that the one copy of the data is freed when its last holder lets go.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "event_handler_thread.h"
#include "event_record.h"
#include "service_core.h"

namespace {
// After the queue has run empty the thread looks for the next event this
// long before it sleeps on the trigger: at a steady rate of events it then
// rarely pays for a wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

void EventHandlerThread::execute() {
    uint64_t seen = m_pCore->queuedEvents();
    while (!get_signaled()) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        bool more = false;
        while (!get_signaled() && std::chrono::steady_clock::now() < until) {
            if (m_pCore->queuedEvents() != seen) {
                more = true;
                break;
            }
            std::this_thread::yield();
        }
        // Without a new event the trigger decides; with one the trigger may
        // stay set, which costs one empty pass later.
        if (!more) m_pCore->eventTrigger()->wait();
        seen = m_pCore->queuedEvents();
        m_pCore->deliverPendingEvents();
    }
}

void ServiceCore::deliverPendingEvents() {
    // Once the core is stopping, the pass delivers what was queued when it
    // noticed, and no more: plugins that keep sending must not hold the stop
    // up for ever. Later events are freed undelivered by the stop.
    size_t remaining = SIZE_MAX;
    for (;;) {
        _PlugInEvent event;
        {
            vrv::MutexLock lock(m_queueLock);
            if (remaining == SIZE_MAX && m_deliveryEnding.load()) remaining = m_events.size();
            if (m_events.empty() || remaining == 0) return;
            if (remaining != SIZE_MAX) --remaining;
            std::memcpy(&event, &m_events.front(), sizeof event);
            m_events.pop();
        }
        deliver(event);
    }
}

namespace {

// Write: the record from `length` on is the event's, byte for byte.
constexpr size_t kEventTail = sizeof(_PlugInEvent) - offsetof(_PlugInEvent, length);
static_assert(offsetof(PlugInWriteIn, length) - offsetof(_PlugInEvent, length) == 8);
static_assert(sizeof(PlugInWriteIn) - offsetof(PlugInWriteIn, length) == kEventTail);

bool callWrite(PlugInEntryPoint write, const _PlugInEvent& event) {
    PlugInWriteIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.threaded = 0;
    std::memcpy(&in.length, &event.length, kEventTail);
    PlugInWriteOut out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = 1;
    write(&in, &out);
    return out.keepData != 0;
}

bool callIoctl(PlugInEntryPoint ioctl, uint32_t request, const _PlugInEvent& event) {
    PlugInIoctlIn in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.request = request;
    in.block.size = sizeof in.block;
    in.block.version = 1;
    in.block.length = event.length;
    in.block.data = event.data;
    PlugInIoctlOut out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = 1;
    out.request = request;
    out.block.size = sizeof out.block;
    out.block.version = 1;
    ioctl(&in, &out);
    return out.keepData != 0;
}

}  // namespace

void ServiceCore::deliver(const _PlugInEvent& event) {
    const uint32_t match = vrv::writeMatchWord(event.eventClass);
    const bool targeted = (event.flags & PE_TARGETED) != 0;
    const bool control = (event.flags & PE_CONTROL) != 0;
    void* const data = event.data;

    // The thread's own hold keeps the buffer alive for the whole pass,
    // whatever the receivers release meanwhile.
    holdData(data, PE_CORE_ID);
    const PluginTable& table = pluginTable();
    for (size_t i = 0; i < table.plugins.size(); ++i) {
        const PluginRoute& plugin = table.plugins[i];
        PlugInEntryPoint entry = nullptr;
        uint32_t request = 0;
        if (targeted && plugin.id != event.sourceId) {
            entry = plugin.pfnIoctl;
            request = PE_IOCTL_TARGETED;
        } else if (control) {
            entry = plugin.pfnIoctl;
            request = PE_IOCTL_CONTROL;
        } else if (plugin.acceptsWrite && vrv::masksMatch(plugin.services, event.flags, match)) {
            entry = plugin.pfnWrite;
        }
        if (entry == nullptr) continue;
        // Held before the call: a plugin may hand the buffer to a thread that
        // releases it before the call has returned.
        holdData(data, plugin.id);
        const bool kept = request != 0 ? callIoctl(entry, request, event) : callWrite(entry, event);
        if (!kept) releaseData(data, plugin.id);
    }
    releaseBuffer(data, PE_CORE_ID);
}
