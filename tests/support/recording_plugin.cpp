// SPDX-License-Identifier: MIT
#include "recording_plugin.h"
#include "wait.h"

#include <algorithm>

namespace kit {

// Answers the plugin's entry points from public fields that a test sets, counts the calls and runs
// the matching hooks. Writes and all IOCTLs but the start request become a Delivery, which is
// recorded under the lock before its hook runs. The hook is called with the lock released, so it
// may itself call deliveries() or deliveryCount().
RecordingPlugin::RecordingPlugin() = default;

int32_t RecordingPlugin::load(PlugInLoadOut& out) {
    if (idOverride != 0) out.id = idOverride;
    std::fill(std::begin(out.services), std::end(out.services), services);
    out.acceptsRead = acceptsRead;
    out.acceptsWrite = acceptsWrite;
    out.startThread = startThread;
    ++loads;
    // The answers are already filled in, so a field that the hook changes takes effect at the next
    // Load.
    if (onLoad) onLoad(*this);
    return 0;
}

void RecordingPlugin::open() {
    ++opens;
    if (onOpen) onOpen(*this);
}

void RecordingPlugin::close() {
    ++closes;
    if (onClose) onClose(*this);
}

void RecordingPlugin::unload() {
    ++unloads;
    if (onUnload) onUnload(*this);
}

void RecordingPlugin::read(const PlugInReadIn& in) {
    ++reads;
    if (onRead) onRead(*this, in);
}

bool RecordingPlugin::deliver(Delivery d) {
    // Decides whether bytes are copied below. Of untagged data at most 256 bytes are kept: a
    // buffer of 1000 leaves `length` at 1000 and 256 bytes in `bytes`.
    d.tagged = readTagged(d.data, d.length, d.tag);
    // Never a copy of a tag on the heap: its free would count as the core's.
    if (d.data != nullptr && !d.tagged)
        d.bytes.assign(static_cast<const char*>(d.data), std::min<uint32_t>(d.length, 256));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_deliveries.push_back(d);
    }
    return onDelivery ? onDelivery(*this, d) : false;
}

bool RecordingPlugin::write(const PlugInWriteIn& in) {
    Delivery d;
    d.sourceId = in.sourceId;
    d.flags = in.flags;
    d.cookie = in.replyCookie;
    d.data = in.data;
    d.length = in.length;
    return deliver(d);
}

bool RecordingPlugin::ioctl(const PlugInIoctlIn& in) {
    // The start request is counted in `starts` and does not appear among the deliveries.
    if (in.request == PE_IOCTL_START) {
        ++starts;
        if (onStart) onStart(*this, in);
        return false;
    }
    Delivery d;
    d.request = in.request;
    d.data = in.block.data;
    d.length = in.block.length;
    return deliver(d);
}

std::vector<Delivery> RecordingPlugin::deliveries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deliveries;
}

size_t RecordingPlugin::deliveryCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deliveries.size();
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    // Cuts off fractions of a millisecond: 0.25 s becomes 250 ms, 0.0004 s becomes 0.
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    return vrv::pollUntil(vrv::deadlineIn(span), 1, done);
}

}  // namespace kit

#include <cstdio>
#include <cstdlib>
#include <future>

namespace kit {
void runWithin(const std::function<void()>& work, double seconds, const char* what) {
    std::packaged_task<void()> task(work);
    // Taken before the task moves into the thread. Waiting on it gives a join with a time limit,
    // which std::thread does not offer.
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not finish within %.0f s\n", what, seconds);
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
}
}  // namespace kit
