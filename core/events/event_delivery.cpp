#include "event_delivery.h"

#include <cstdint>
#include <cstring>

#include "boundary_record.h"
#include "delivery_queue.h"
#include "event_record.h"
#include "hold_registry.h"
#include "plugin_list.h"

void EventDelivery::deliverPending() {
    // Plugins that keep sending must not hold the stop up for ever: events
    // queued after the last pass noticed the end are freed undelivered by
    // the stop.
    size_t remaining = SIZE_MAX;
    _PlugInEvent event;
    while (m_queue.take(event, m_ending.load() ? &remaining : nullptr)) deliver(event);
}

namespace {

// Write: the record from `length` on is the event's, byte for byte.
constexpr size_t kEventTail = sizeof(_PlugInEvent) - offsetof(_PlugInEvent, length);
static_assert(offsetof(PlugInWriteIn, length) - offsetof(_PlugInEvent, length) == 8);
static_assert(sizeof(PlugInWriteIn) - offsetof(PlugInWriteIn, length) == kEventTail);

bool callWrite(PlugInEntryPoint write, const _PlugInEvent& event) {
    PlugInWriteIn in = vrv::boundaryRecord<PlugInWriteIn>();
    in.threaded = 0;
    std::memcpy(&in.length, &event.length, kEventTail);
    PlugInWriteOut out = vrv::boundaryRecord<PlugInWriteOut>();
    write(&in, &out);
    return out.keepData != 0;
}

bool callIoctl(PlugInEntryPoint ioctl, uint32_t request, const _PlugInEvent& event) {
    PlugInIoctlIn in = vrv::boundaryRecord<PlugInIoctlIn>();
    in.request = request;
    vrv::initRecord(in.block);
    in.block.length = event.length;
    in.block.data = event.data;
    PlugInIoctlOut out = vrv::boundaryRecord<PlugInIoctlOut>();
    out.request = request;
    vrv::initRecord(out.block);
    ioctl(&in, &out);
    return out.keepData != 0;
}

}  // namespace

void EventDelivery::deliver(const _PlugInEvent& event) {
    const uint32_t match = vrv::writeMatchWord(event.eventClass);
    const bool targeted = (event.flags & PE_TARGETED) != 0;
    const bool control = (event.flags & PE_CONTROL) != 0;
    void* const data = event.data;

    // The core's own hold, entered when the event was queued, keeps the
    // buffer alive for the whole pass, whatever the receivers release
    // meanwhile.
    const PluginTable& table = m_plugins.table();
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
        // releases it before the call has returned. A hold that cannot be
        // stored would let that release free the buffer under the plugin, so
        // without one the plugin is not called.
        if (!m_holds.hold(data, plugin.id)) continue;
        const bool kept = request != 0 ? callIoctl(entry, request, event) : callWrite(entry, event);
        // Should the plugin's release be the last (another party ended the
        // core's own hold), freeing falls to this one.
        if (!kept) endHold(m_holds, m_gates, data, plugin.id);
    }
    endHold(m_holds, m_gates, data, PE_CORE_ID);
}
