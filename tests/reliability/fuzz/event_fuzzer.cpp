// SPDX-License-Identifier: MIT
// Sequences of event records, decoded from the fuzz input, sent by the
// fuzzing thread through FlatPluginEvent into a core that runs three small
// plugins. The plugins keep and give back buffers as the records tell them
// (from inside the call, from their request Reads, or at the end of the
// input), answer requests with replies, and check what they receive. The
// fuzzer knows the status each record must get and how many plugins must
// receive it, and stops with a crash on any difference, on any damaged or
// reordered delivery, and - through the sanitizers - on any memory fault or
// leak.
#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_record.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "status_not_written.h"
#include "tagged_data.h"

namespace {

using kit::makeEvent;

constexpr unsigned kPlugins = 3;
constexpr uint32_t kSender = 1;  // the tag's sender for every record the fuzzer sends
constexpr uint32_t kReplySender = 2;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "event fuzzer: %s (%ld, %ld)\n", what, a, b);
    std::fflush(stderr);
    __builtin_trap();
}

// What the fuzzer sent in the current input, by record number.
struct Expectation {
    unsigned receivers = 0;
};

struct Shared {
    std::mutex lock;
    std::vector<Expectation> expected;  // by record number (tag seq >> 8)
    std::vector<unsigned> delivered;    // by record number
    std::atomic<int> activeReads{0};
    std::atomic<unsigned> markers{0};
    uint32_t lastSeq[kPlugins] = {};  // event handler thread only
    bool seen[kPlugins] = {};
};

Shared g_shared;

// One of the plugins: takes everything, keeps and gives back buffers as the
// records' `how` byte tells it, and answers requests with replies.
class FuzzPlugin {
  public:
    FuzzPlugin(kit::Plugin& plugin, unsigned index) : m_plugin(plugin), m_index(index) {
        plugin.takeEverything();
        plugin.read = [this](const PlugInReadIn& in) { read(in); };
        plugin.deliver = [this](const kit::Call& d) { return received(d); };
    }

    void releaseOldest() {
        const void* data = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_kept.empty()) return;
            data = m_kept.front();
            m_kept.pop_front();
        }
        if (m_plugin.release(data) != PE_OK) fail("release status");
    }
    void releaseAll() {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_kept.empty()) return;
            }
            releaseOldest();
        }
    }

  private:
    void read(const PlugInReadIn& in) {
        ++g_shared.activeReads;
        const uint8_t* data = static_cast<const uint8_t*>(in.data);
        const uint8_t how = data != nullptr && in.length > 0 ? data[in.length - 1] : 0;
        if ((how >> m_index) & 8) releaseOldest();  // from this call thread
        if (in.replyCookie != 0) {
            for (unsigned n = 0; n < how % 4u; ++n) {
                alignas(8) uint8_t buffer[64];
                const bool withData = ((how >> 2) + n) & 1;
                if (withData) kit::fillTagged(buffer, sizeof buffer, kReplySender, m_replies++);
                const int32_t status =
                    m_plugin.send(makeEvent(m_plugin.id, PE_SELECT_3, 0x3, withData ? buffer : nullptr,
                                            withData ? sizeof buffer : 0, in.replyCookie));
                if (status == PE_NO_WAITER) break;  // cancelled
                if (status == PE_STOPPING) break;   // the input's core is stopping
                if (status != PE_OK) fail("reply status", status);
            }
        }
        --g_shared.activeReads;
    }

    // A Write or an IOCTL request 2 or 3; returns keepData.
    bool received(const kit::Call& d) {
        const void* data = d.data;
        const uint32_t length = d.length;
        if (data == nullptr) {
            if (length != 0) fail("no data but a length", length);
            return false;
        }
        if (length == 3 &&
            std::memcmp(data, "MRK", 3) == 0) {  // the settling marker; inputs give even lengths
            ++g_shared.markers;
            return false;
        }
        if (!d.tagged) {
            // Only the fuzzer's untagged data and the core's documents come
            // untagged; both are at least readable to the last byte.
            volatile uint8_t sink = static_cast<const uint8_t*>(data)[length - 1];
            (void)sink;
            return false;
        }
        const BufferTag& tag = d.tag;
        if (tag.sender == kSender) {
            const uint32_t record = tag.seq >> 8;
            if (g_shared.seen[m_index] && record <= g_shared.lastSeq[m_index]) fail("out of order", record);
            g_shared.seen[m_index] = true;
            g_shared.lastSeq[m_index] = record;
            std::lock_guard<std::mutex> hold(g_shared.lock);
            if (record >= g_shared.delivered.size()) fail("unknown record", record);
            ++g_shared.delivered[record];
        }
        const uint8_t how = uint8_t(tag.seq);
        if (!((how >> m_index) & 1)) return false;
        if ((how >> m_index) & 16) {  // kept and given back at once, inside the call
            if (m_plugin.release(data) != PE_OK) fail("inner release");
            return true;
        }
        std::lock_guard<std::mutex> hold(m_lock);
        m_kept.push_back(data);
        return true;
    }

    kit::Plugin& m_plugin;
    const unsigned m_index;
    std::mutex m_lock;
    std::deque<const void*> m_kept;
    uint32_t m_replies = 0;
};

struct Harness {
    kit::PluginSandbox sandbox;
    std::deque<FuzzPlugin> plugins;
    std::unique_ptr<ServiceCore> core;
    std::map<uint32_t, int> video;  // the admission table as the rules predict it
};

Harness* g_harness;

void stopAtExit() {
    if (g_harness == nullptr) return;
    g_harness->core->Stop();
    g_harness->core.reset();
}

// Reads the input a byte at a time; zeros once it is used up.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_at < m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t word() {
        return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

uint32_t pluginId(unsigned i) { return 0x1000 + i; }

// How many plugins receive a taken event with these flags from this source.
unsigned receiversOf(uint32_t flags, uint32_t sourceId) {
    unsigned n = 0;
    for (unsigned i = 0; i < kPlugins; ++i) {
        if ((flags & PE_TARGETED) && pluginId(i) != sourceId)
            ++n;
        else if (flags & PE_CONTROL)
            ++n;
        else if (flags & PE_SELECT_ALL)
            ++n;
    }
    return n;
}

// The video rules: the status of a video event, updating the table.
int32_t admit(std::map<uint32_t, int>& table, uint32_t source, bool mark) {
    if (mark) {
        table[source] = 0;
        return PE_OK;
    }
    auto it = table.find(source);
    if (it == table.end()) return PE_NOT_ADMITTED;
    if (it->second >= PE_FRAMES_PER_START) {
        table.erase(it);
        return PE_FRAME_LIMIT;
    }
    ++it->second;
    return PE_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_harness = new Harness;
    for (unsigned i = 0; i < kPlugins; ++i)
        g_harness->plugins.emplace_back(
            g_harness->sandbox.add("fuzz" + std::to_string(i) + ".so", pluginId(i)), i);
    g_harness->core = std::make_unique<ServiceCore>(g_harness->sandbox.exePath());
    g_harness->core->setSupervisionSeams({[] { return time(nullptr); }, [] { return uint32_t(0); }, nullptr});
    g_harness->core->Start();
    std::atexit(stopAtExit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = *g_harness;
    Input in(data, size);
    {
        // The event handler thread is idle: the last input settled.
        std::lock_guard<std::mutex> hold(g_shared.lock);
        g_shared.expected.assign(size + 1, Expectation{});
        g_shared.delivered.assign(size + 1, 0);
        for (bool& seen : g_shared.seen) seen = false;
    }
    uint32_t record = 0;
    alignas(8) uint8_t buffer[512];
    while (in.more()) {
        const uint8_t op = in.byte();
        const uint8_t how = in.byte();
        const uint32_t length = in.byte() * 2u;
        const uint32_t seq = (record << 8) | how;
        // Tagged data when there is room for a tag, else raw input bytes.
        if (length >= sizeof(BufferTag))
            kit::fillTagged(buffer, length, kSender, seq);
        else
            for (uint32_t i = 0; i < length; ++i) buffer[i] = in.byte();
        void* payload = (op & 0x80) ? nullptr : buffer;  // null data, possibly with a length
        const bool tracked = payload != nullptr && length >= sizeof(BufferTag);
        int32_t expect = PE_OK;
        _PlugInEvent event;
        switch (op % 8) {
            case 0: {  // ordinary, targeted or control event
                static const uint32_t kFlags[] = {
                    PE_SELECT_1, PE_SELECT_2 | PE_SELECT_9, PE_TARGETED, PE_SELECT_4 | PE_TARGETED,
                    PE_CONTROL,  PE_CONTROL | PE_TARGETED,  0x201,       PE_CANCEL};
                const uint32_t flags = kFlags[how % 8];
                const uint32_t source = (how & 0x40) ? pluginId(how % kPlugins) : 0x4000 + how;
                event = makeEvent(source, flags, in.word() & ~PE_VIDEO_CLASS, payload, length);
                break;
            }
            case 1: {  // video
                const uint32_t source = 0x7000 + how % 4;
                event = makeEvent(source, PE_SELECT_1 | ((how & 4) ? PE_SELECT_5 : 0), PE_VIDEO_CLASS | 2,
                                  payload, length);
                const bool mark = (how & 0x20) != 0;
                if (mark) event.startMark = PE_START_MARK;
                expect = admit(h.video, source, mark);
                break;
            }
            case 2:  // request, with a cookie or none
                event = makeEvent(0, PE_SELECT_3, 0x3, payload, length, how % 5);
                break;
            case 3:  // cancel
                event = makeEvent(0, PE_CANCEL, 0, nullptr, 0, how % 5);
                break;
            case 4:  // a plugin gives back its oldest kept buffer
                h.plugins[how % kPlugins].releaseOldest();
                continue;
            case 5:  // a release of something nobody holds under that ID: by a
                     // loaded plugin it is taken (and frees nothing), by any
                     // other ID it is refused
                if (how & 1) {
                    event = makeEvent(pluginId(how % kPlugins), PE_RELEASE, 0, buffer);
                } else {
                    event = makeEvent(0x00EE0000 | how, PE_RELEASE, 0, buffer);
                    expect = PE_NOT_HOLDER;
                }
                break;
            case 6:  // a reply from a thread that runs no request Read
                event = makeEvent(pluginId(0), PE_SELECT_2, 0x2, payload, length, 1 + how % 4);
                expect = PE_NO_WAITER;
                break;
            default: {  // null pointers
                PlugInEventResult result{sizeof result, 1, STATUS_NOT_WRITTEN};
                event = makeEvent(0x4000, PE_SELECT_2, 0x2, payload, length);
                if (how & 1) {
                    FlatPluginEvent(nullptr, &result);
                    if (result.status != STATUS_NOT_WRITTEN) fail("null event wrote a status");
                    continue;
                }
                FlatPluginEvent(&event, nullptr);  // taken, status not written
                if (tracked) g_shared.expected[record].receivers = receiversOf(event.flags, event.sourceId);
                ++record;
                continue;
            }
        }
        const int32_t status = kit::send(event);
        if (status != expect) fail("status", status, expect);
        const vrv::EventKind kind = vrv::kindOf(event.sourceId, event.flags);
        if (tracked && status == PE_OK && kind == vrv::EventKind::Event)
            g_shared.expected[record].receivers = receiversOf(event.flags, event.sourceId);
        ++record;
    }

    // Settle: Reads answered (a reply with data waits for its previous
    // reply's buffer, so keep giving buffers back meanwhile), the queue
    // delivered, every kept buffer given back.
    auto settleReads = [&] {
        while (g_shared.activeReads.load() != 0) {
            for (FuzzPlugin& p : h.plugins) p.releaseAll();
            std::this_thread::yield();
        }
    };
    settleReads();
    g_shared.markers = 0;
    char mark[] = "MRK";
    if (kit::send(makeEvent(0x4FFF, PE_CONTROL, 0, mark, 3)) != PE_OK) fail("marker");
    while (g_shared.markers.load() < kPlugins) std::this_thread::yield();
    settleReads();
    for (FuzzPlugin& p : h.plugins) p.releaseAll();
    std::lock_guard<std::mutex> hold(g_shared.lock);
    for (uint32_t r = 0; r < record; ++r)
        if (g_shared.delivered[r] != g_shared.expected[r].receivers)
            fail("receivers", long(g_shared.delivered[r]), long(g_shared.expected[r].receivers));
    return 0;
}
