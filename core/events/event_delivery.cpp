// SPDX-License-Identifier: MIT
#include "event_delivery.h"

#include <cstdint>
#include <cstring>

#include "wait.h"

#include "call_mark.h"
#include "delivery_queue.h"
#include "event_record.h"
#include "hold_registry.h"
#include "plugin_list.h"
#include "trace.h"

namespace {

// One writer: a plain increment without a locked instruction.
void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
void raise(std::atomic<uint64_t>& peak, uint64_t value) {
    if (value > peak.load(std::memory_order_relaxed)) peak.store(value, std::memory_order_relaxed);
}

}  // namespace

uint64_t EventDelivery::waiting() const {
    const uint64_t finished = m_counters.finished.load(std::memory_order_relaxed);
    const uint64_t queued = m_queue.queued();
    return queued > finished ? queued - finished : 0;
}

void EventDelivery::beginEnd(std::chrono::steady_clock::time_point deadline) {
    m_endDeadline.store(vrv::steadyNanoseconds(deadline));
    m_ending.store(true);
}

void EventDelivery::resetEnd() {
    m_ending.store(false);
    m_discarded.store(0);
    // A thread given up on keeps the old record; it must never see this one.
    if (m_call->abandoned()) m_call = std::make_shared<DeliveryCall>();
}

void EventDelivery::forgetBatch(void* stuck) {
    // Not one of them was delivered; the event of the cut call is counted
    // too, since the plugins after that one never saw it. Its pass never
    // ends: its buffer stays until the end of the stop (or for good, when
    // the call is still running), the others are put back now.
    size_t n = 0;
    if (!m_batch.empty() && m_batch.first->event.data != nullptr) {
        const EventBlock* cut = m_batch.pop();
        m_queue.delivered(cut->event);
        if (cut->event.data != stuck) m_holds.cutPass(cut->event.data);
        n = 1;
    }
    n += m_queue.discard(m_batch, m_holds.copies());
    m_discarded.fetch_add(n, std::memory_order_relaxed);
    bump(m_counters.finished, n);
}

int64_t DeliveryCall::clockNow() { return vrv::coarseNanoseconds(); }

void EventDelivery::endPass(EventBlock* block) {
    m_queue.delivered(block->event);
    bump(m_counters.finished);
    // Its data is held by the pass until here; a record alone is the pass's.
    if (block->event.data != nullptr)
        m_holds.endPass(block->event.data);
    else
        m_holds.copies().put(block);
}

void EventDelivery::deliverPending() {
    // The flag is held here too: should the thread be given up on inside a
    // plugin, it must not reach through `this` once the call returns.
    const std::shared_ptr<DeliveryCall> call = m_call;
    // Plugins that keep sending must not hold the stop up for ever: events
    // queued after the last pass noticed the end are freed undelivered by
    // the stop.
    bool last = false;
    while (!last) {
        last = m_ending.load();
        if (m_queue.takeAll(m_batch) == 0) break;
        raise(m_counters.peakDepth, waiting());
        raise(m_counters.peakBytes, m_queue.charged());
        while (!m_batch.empty()) {
            // The end may begin in the middle of a batch taken before it.
            if (m_ending.load(std::memory_order_relaxed) && vrv::steadyNanoseconds() > m_endDeadline.load()) {
                m_discarded.fetch_add(1, std::memory_order_relaxed);
            } else {
                // The event stays first in the batch during its calls: a stop
                // that gives the thread up finds it there.
                if (!deliver(m_batch.first->event, *call)) return;
                bump(m_counters.delivered);
            }
            endPass(m_batch.pop());
        }
    }
}

namespace {

// Write: the record from `length` on is the event's, byte for byte.
constexpr size_t kEventTail = sizeof(_PlugInEvent) - offsetof(_PlugInEvent, length);
static_assert(offsetof(PlugInWriteIn, length) - offsetof(_PlugInEvent, length) == 8);
static_assert(sizeof(PlugInWriteIn) - offsetof(PlugInWriteIn, length) == kEventTail);

bool callWrite(PlugInEntryPoint write, const _PlugInEvent& event) {
    PlugInWriteIn in = PE_RECORD_INIT(PlugInWriteIn);
    in.threaded = 0;
    std::memcpy(&in.length, &event.length, kEventTail);
    PlugInWriteOut out = PE_RECORD_INIT(PlugInWriteOut);
    write(&in, &out);
    return out.keepData != 0;
}

bool callIoctl(PlugInEntryPoint ioctl, uint32_t request, const _PlugInEvent& event) {
    PlugInIoctlIn in = PE_RECORD_INIT(PlugInIoctlIn);
    in.request = request;
    in.block = PE_RECORD_INIT(PlugInDataBlock);
    in.block.length = event.length;
    in.block.data = event.data;
    PlugInIoctlOut out = PE_RECORD_INIT(PlugInIoctlOut);
    out.request = request;
    out.block = PE_RECORD_INIT(PlugInBlockHeader);
    ioctl(&in, &out);
    return out.keepData != 0;
}

}  // namespace

bool EventDelivery::deliver(const _PlugInEvent& queued, DeliveryCall& call) {
    // The calls are made from a copy: a call that the stop gives up on reads
    // nothing of the batch, which the stop frees.
    const _PlugInEvent event = queued;
    const uint32_t match = PE_WRITE_MASK(event.eventClass);
    const bool targeted = (event.flags & PE_TARGETED) != 0;
    const bool control = (event.flags & PE_CONTROL) != 0;
    void* const data = event.data;

    // The pass's own hold keeps the buffer alive until endPass, whatever
    // the receivers release meanwhile; each receiver's hold during its call
    // is the registry's call record (see hold_registry.h).
    call.data.store(data, std::memory_order_relaxed);
    const PluginTable& table = m_plugins.table();
    uint64_t calls = 0;
    // A call's length for the statistics: from its start to the next call's
    // (the bookkeeping between two calls is a few nanoseconds), so that each
    // call reads the clock once.
    PluginCallStats* timed = nullptr;
    int64_t timedStart = 0;
    for (const PluginRoute& plugin : table.plugins) {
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
        m_holds.beginCall(data, plugin.id);
        const int64_t start = call.enter(plugin.id, request);
        if (timed != nullptr) timed->count(start - timedStart);
        bool kept;
        {
            const vrv::guard::CallMark mark(
                vrv::guard::markOf(plugin.guardSlot, request != 0 ? PLUGIN_ENTRY_IOCTL : PLUGIN_ENTRY_WRITE));
            kept = request != 0 ? callIoctl(entry, request, event) : callWrite(entry, event);
        }
        // Given up on during the call: the core may be gone.
        if (!call.leave()) return false;
        m_holds.endCall(data, kept, table.plugins.size());
        ++calls;
        timed = plugin.callStats.get();
        timedStart = start;
    }
    if (timed != nullptr) timed->count(vrv::coarseNanoseconds() - timedStart);
    if (calls == 0) {
        bump(m_counters.unmatched);
        VRV_TRACE("event from 0x%08x (flags 0x%08x, class 0x%08x, %u bytes) matched no plugin: not delivered",
                  static_cast<unsigned>(event.sourceId), static_cast<unsigned>(event.flags),
                  static_cast<unsigned>(event.eventClass), static_cast<unsigned>(event.length));
    } else {
        bump(m_counters.calls, calls);
    }
    call.data.store(nullptr, std::memory_order_relaxed);
    return true;
}
