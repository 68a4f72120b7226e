// SPDX-License-Identifier: MIT
// Eight sender threads and sixteen plugins exchange every kind of record for
// a fixed time: ordinary, targeted and control events, video with start
// marks, requests answered by replies and cancelled, releases of nothing by no plugin,
// and buffers kept by receivers and given back from other threads, small
// and large (the core recycles large copies). At the
// end every status must be the one the rules give, every taken event must
// have reached exactly its receivers, in its sender's order, and every copy
// the core made must have been freed exactly once - before the stop, since
// every holder gave its buffers back. A watchdog turns a deadlock into a
// failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_hooks.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"

namespace {

using kit::makeEvent;

constexpr unsigned kPlugins = 16;
constexpr uint32_t kFirstId = 0x1000;  // plugin i loads under kFirstId + i
constexpr unsigned kWriters = 12;      // plugins 0..11 take Writes; the rest only IOCTLs
constexpr unsigned kThreads = 8;
constexpr unsigned kSenders = kThreads + kPlugins;  // threads, then each plugin's replies
constexpr uint32_t kLargeMin = 64u << 10;
constexpr uint32_t kLargeMax = 72u << 10;
constexpr uint32_t kSeqs = 1u << 18;
constexpr uint32_t kVideoBase = 0x9000;
constexpr unsigned kReadsPerRequest = kWriters / 2;  // the even writers accept Reads

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELIABILITY_SANITIZED 1
#endif
#endif

// Under a sanitizer the senders outpace the delivery and the queue holds a
// backlog: large events are rarer there, so that it never reaches its bound.
#ifdef RELIABILITY_SANITIZED
constexpr unsigned kLargeEvery = 1024;
#else
constexpr unsigned kLargeEvery = 128;
#endif

// A few seconds in the suite; the soak run sets a longer time.
double stressSeconds() {
    const char* text = std::getenv("RELIABILITY_STRESS_SECONDS");
    return text != nullptr ? std::atof(text) : 3.0;
}

enum class Kind : uint8_t { None, Event, Targeted, Control, Video, Request, Reply };

struct Ledger {
    static size_t at(unsigned sender, uint32_t seq) { return size_t(sender) * kSeqs + seq; }
    std::vector<Kind> kind = std::vector<Kind>(size_t(kSenders) * kSeqs, Kind::None);
    std::vector<int8_t> status = std::vector<int8_t>(size_t(kSenders) * kSeqs);
    std::vector<uint8_t> target = std::vector<uint8_t>(size_t(kSenders) * kSeqs);
    std::vector<std::atomic<uint8_t>> delivered = std::vector<std::atomic<uint8_t>>(size_t(kSenders) * kSeqs);
    std::vector<std::atomic<uint8_t>> reads = std::vector<std::atomic<uint8_t>>(size_t(kSenders) * kSeqs);
    std::vector<uint8_t> freed = std::vector<uint8_t>(size_t(kSenders) * kSeqs);
    std::atomic<uint32_t> next[kSenders] = {};
    std::atomic<uint64_t> wrongStatus{0}, orderBroken{0}, corrupt{0}, releasesSent{0}, cancels{0},
        nullReleases{0};
    std::atomic<int> activeReads{0};
    std::atomic<unsigned> markers{0};   // the closing control event, by receivers
    std::atomic<uint64_t> progress{0};  // calls into the plugins so far
};

// Waits for `done` for as long as the core makes progress (its calls into
// the plugins keep coming): a slow build (a sanitizer, a loaded machine)
// drains a full queue slowly, and only a minute without any call is a hang.
bool waitWhileProgressing(const Ledger& ledger, const std::function<bool()>& done) {
    constexpr auto kStall = std::chrono::seconds(60);
    uint64_t seen = ledger.progress.load();
    auto lastChange = std::chrono::steady_clock::now();
    while (!done()) {
        const uint64_t now = ledger.progress.load();
        if (now != seen) {
            seen = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > kStall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Buffers kept by receivers, given back by two threads that are not the
// event handler thread, a little later.
class ReleasePool {
  public:
    void add(const kit::Plugin* holder, const void* data) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.emplace_back(holder, data);
    }
    void run(Ledger& ledger, const std::atomic<bool>& finish) {
        std::minstd_rand rng(std::random_device{}());
        for (;;) {
            std::vector<std::pair<const kit::Plugin*, const void*>> batch;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                const size_t n = std::min<size_t>(m_items.size(), 1 + rng() % 32);
                batch.assign(m_items.begin(), m_items.begin() + long(n));
                m_items.erase(m_items.begin(), m_items.begin() + long(n));
            }
            for (auto [holder, data] : batch) {
                if (holder->release(data) != PE_OK) ++ledger.wrongStatus;
                ++ledger.releasesSent;
            }
            if (batch.empty()) {
                if (finish.load()) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_items.size();
    }

  private:
    std::mutex m_lock;
    std::deque<std::pair<const kit::Plugin*, const void*>> m_items;
};

// Plugin `index` of the run: the first kWriters take every event by Write
// (the even ones Reads too, and answer each request with one to three
// replies), the rest only IOCTLs. Each checks that every sender thread's
// events come in that thread's order, and keeps one buffer in four for the
// pool to give back later and gives one in four back at once, from inside
// the call.
struct Receiver {
    uint32_t last[kThreads] = {};  // event handler thread only
    bool seen[kThreads] = {};
};

void makeStressPlugin(kit::Plugin& plugin, Receiver& state, Ledger& ledger, ReleasePool& pool,
                      unsigned index) {
    plugin.allServices(index < kWriters ? 0xFFFFFFFFu : 0);
    plugin.acceptsWrite = index < kWriters;
    plugin.acceptsRead = index < kWriters && index % 2 == 0;
    const auto reply = [&plugin, &ledger, index](uint32_t cookie, uint32_t salt) {
        const unsigned sender = kThreads + index;
        for (uint32_t n = 0; n < 1 + salt % 3; ++n) {
            const uint32_t seq = ledger.next[sender].fetch_add(1);
            if (seq >= kSeqs) return;
            alignas(8) uint8_t buffer[96];
            kit::fillTagged(buffer, sizeof buffer, sender, seq);
            const int32_t status =
                plugin.send(makeEvent(plugin.id, PE_SELECT_2, 0x2, buffer, sizeof buffer, cookie));
            const size_t at = Ledger::at(sender, seq);
            ledger.kind[at] = Kind::Reply;
            ledger.status[at] = int8_t(status);
            if (status == PE_NO_WAITER) return;  // cancelled: stop answering
            // A full queue refuses any event: the bound, on a slow machine.
            if (status == PE_NO_MEMORY) continue;
            if (status != PE_OK) ++ledger.wrongStatus;
        }
    };
    plugin.read = [&ledger, reply](const PlugInReadIn& in) {
        if (in.data == nullptr && in.replyCookie == 0) return;  // the start-up Read
        ++ledger.activeReads;
        ++ledger.progress;
        BufferTag tag;
        if (kit::readTagged(in.data, in.length, tag) && tag.sender < kSenders && tag.seq < kSeqs)
            ++ledger.reads[Ledger::at(tag.sender, tag.seq)];
        else
            ++ledger.corrupt;
        if (in.replyCookie != 0) reply(in.replyCookie, tag.seq);
        --ledger.activeReads;
    };
    plugin.deliver = [&plugin, &state, &ledger, &pool, index](const kit::Call& d) {
        ++ledger.progress;
        if (d.data == nullptr) {
            ++ledger.markers;
            return false;
        }
        if (!kit::looksTagged(d.data, d.length)) return false;  // the core's own documents
        if (!d.tagged || d.tag.sender >= kSenders || d.tag.seq >= kSeqs) {
            ++ledger.corrupt;
            return false;
        }
        const BufferTag& tag = d.tag;
        ++ledger.delivered[Ledger::at(tag.sender, tag.seq)];
        if (tag.sender < kThreads) {
            // Each sender thread queues in seq order, so every receiver
            // sees its seqs rising.
            if (state.seen[tag.sender] && tag.seq <= state.last[tag.sender]) ++ledger.orderBroken;
            state.seen[tag.sender] = true;
            state.last[tag.sender] = tag.seq;
        }
        switch ((tag.seq * 7 + index) % 4) {
            case 0:  // kept, given back later by another thread
                pool.add(&plugin, d.data);
                return true;
            case 1:  // kept and given back at once, from inside the call
                if (plugin.release(d.data) != PE_OK) ++ledger.wrongStatus;
                ++ledger.releasesSent;
                return true;
            default:
                return false;
        }
    };
}

// One sender thread: picks a kind of record at random, predicts its status
// and sends it.
void sendUntil(Ledger& ledger, unsigned t, std::chrono::steady_clock::time_point end) {
    std::minstd_rand rng(1234 + t);
    const uint32_t video = kVideoBase + t;
    int videoCount = -1;  // -1: not admitted; otherwise events taken since the start mark
    uint32_t lastCookie = 0;
    // Room for the large copies that the core recycles; off the heap, as a
    // sender's tagged buffers must be.
    static uint64_t rooms[kThreads][kLargeMax / sizeof(uint64_t)];
    uint8_t* const buffer = reinterpret_cast<uint8_t*>(rooms[t]);
    for (unsigned n = 0; std::chrono::steady_clock::now() < end; ++n) {
        // Bursts keep the queue contended; the pauses keep the run long
        // without filling the ledger.
        if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const unsigned roll = rng() % 100;
        if (roll < 5) {  // a release of something never held, by no plugin
            _PlugInEvent release = makeEvent(0x00EE0000 + t, PE_RELEASE, 0, buffer);
            if (kit::send(release) != PE_NOT_HOLDER) ++ledger.wrongStatus;
            ++ledger.nullReleases;
            continue;
        }
        if (roll < 9) {  // cancel the latest request
            if (lastCookie == 0) continue;
            if (kit::send(makeEvent(0, PE_CANCEL, 0, nullptr, 0, lastCookie)) != PE_OK) ++ledger.wrongStatus;
            ++ledger.cancels;
            lastCookie = 0;
            continue;
        }
        const uint32_t seq = ledger.next[t].fetch_add(1);
        if (seq >= kSeqs) return;
        const size_t at = Ledger::at(t, seq);
        // Now and then a large targeted one (one receiver reads it all),
        // whose buffer is recycled after its last release and must still be
        // counted freed once for its event.
        const bool large = roll >= 20 && roll < 35 && n % kLargeEvery == 7;
        const uint32_t length = large ? uint32_t(kLargeMin + rng() % (kLargeMax - kLargeMin))
                                      : uint32_t(sizeof(BufferTag) + rng() % 200);
        kit::fillTagged(buffer, length, t, seq);
        _PlugInEvent event = makeEvent(0x8100 + t, PE_SELECT_2, 0x2, buffer, length);
        Kind kind = Kind::Event;
        int32_t expected = PE_OK;
        if (roll < 20 && ledger.activeReads.load() < 64) {
            kind = Kind::Request;
            event.sourceId = 0;
            lastCookie = (t + 1) << 24 | seq;
            event.replyCookie = lastCookie;
        } else if (roll < 35) {
            kind = Kind::Targeted;
            ledger.target[at] = uint8_t(rng() % kPlugins);
            event.sourceId = kFirstId + ledger.target[at];
            event.flags |= PE_TARGETED;
        } else if (roll < 45) {
            kind = Kind::Control;
            event.flags = PE_CONTROL;
        } else if (roll < 70) {
            kind = Kind::Video;
            event.sourceId = video;
            event.flags = PE_SELECT_1;
            event.eventClass = PE_VIDEO_CLASS | 0x2;
            const bool mark = rng() % 700 == 0 || (videoCount < 0 && rng() % 8 == 0);
            if (mark) {
                event.startMark = PE_START_MARK;
                videoCount = 0;
            } else if (videoCount < 0) {
                expected = PE_NOT_ADMITTED;
            } else if (videoCount >= PE_FRAMES_PER_START) {
                expected = PE_FRAME_LIMIT;
                videoCount = -1;
            } else {
                ++videoCount;
            }
        }
        ledger.kind[at] = kind;
        const int32_t status = kit::send(event);
        ledger.status[at] = int8_t(status);
        if (status == PE_NO_MEMORY && expected == PE_OK) {
            // The queue is full (its bound, met on a slow machine): any event
            // is refused, and a refused video event's source needs a start
            // mark again.
            if (kind == Kind::Video) videoCount = -1;
        } else if (status == PE_PLUGIN_BUSY && kind == Kind::Request) {
            // A receiver had its bound of calls running (met on a slow
            // machine): its Read was not started, the others' were.
        } else if (status != expected) {
            ++ledger.wrongStatus;
        }
    }
}

// How many receivers a taken record of this kind reaches.
unsigned receiversOf(Kind kind, unsigned target) {
    switch (kind) {
        case Kind::Event:
        case Kind::Video:
        case Kind::Reply:
            return kWriters;
        case Kind::Targeted:
            return (kPlugins - 1) + (target < kWriters ? 1 : 0);
        case Kind::Control:
            return kPlugins;
        default:
            return 0;
    }
}

// The two threads that give back kept buffers; they end and are joined
// also when a failed assertion leaves the run early.
struct Releasers {
    std::atomic<bool> finish{false};
    std::thread threads[2];
    void stop() {
        finish = true;
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
    ~Releasers() { stop(); }
};

TEST(Stress, EightSendersSixteenPluginsEveryKindOfRecord) {
    auto ledger = std::make_unique<Ledger>();
    ReleasePool pool;
    kit::PluginSandbox sandbox;
    std::deque<Receiver> receivers(kPlugins);
    for (unsigned i = 0; i < kPlugins; ++i)
        makeStressPlugin(sandbox.add("stress" + std::to_string(i) + ".so", kFirstId + i), receivers[i],
                         *ledger, pool, i);

    kit::runWithin(
        [&] {
            ServiceCore core(sandbox.exePath());
            // Memory throttling is not under test here.
            core.setSupervisionSeams({[] { return time(nullptr); }, [] { return uint32_t(0); }, nullptr});
            tags_track(ledger->freed.data(), kSenders, kSeqs);
            ASSERT_TRUE(core.Start());
            ASSERT_EQ(core.plugins().size(), kPlugins);
            Releasers releasers;
            for (std::thread& r : releasers.threads)
                r = std::thread([&] { pool.run(*ledger, releasers.finish); });
            const auto end = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(stressSeconds()));
            std::vector<std::thread> senders;
            for (unsigned t = 0; t < kThreads; ++t)
                senders.emplace_back(sendUntil, std::ref(*ledger), t, end);
            for (std::thread& s : senders) s.join();

            // Drain: every Read has answered, every queued event has been
            // delivered, every kept buffer has been given back. A Read the
            // core started has its call thread from then on, busy until the
            // Read returned, also when that thread has not run yet: no Read
            // running in a plugin is not enough.
            ASSERT_TRUE(waitWhileProgressing(*ledger, [&] { return kit::busyCallThreads() == 0; }))
                << "a Read stopped answering";
            ASSERT_EQ(ledger->activeReads.load(), 0);
            // The queue may still be full of the senders' backlog (a slow
            // build delivers slower than eight senders send): a refused
            // marker is not queued, so it is sent again until it is taken.
            ASSERT_TRUE(waitWhileProgressing(*ledger, [&] {
                return kit::send(makeEvent(0x8FFF, PE_CONTROL, 0)) == PE_OK;
            })) << "the queue stopped draining";
            ASSERT_TRUE(waitWhileProgressing(*ledger, [&] { return ledger->markers.load() == kPlugins; }))
                << "the marker did not reach every plugin";
            releasers.stop();
            ASSERT_EQ(pool.size(), 0u);
            // Everything is back, and the marker came after every earlier
            // pass: the core must have freed every copy by now.
            uint64_t pending = 0;
            for (unsigned sender = 0; sender < kSenders; ++sender)
                for (uint32_t seq = 0; seq < std::min(ledger->next[sender].load(), kSeqs); ++seq) {
                    const size_t at = Ledger::at(sender, seq);
                    const Kind k = ledger->kind[at];
                    if (k != Kind::None && k != Kind::Request && ledger->status[at] == PE_OK &&
                        ledger->freed[at] == 0)
                        ++pending;
                }
            ASSERT_EQ(pending, 0u) << "taken buffers not freed while the core ran, with no holder left";
            core.Stop();
            tags_track(nullptr, 0, 0);
        },
        stressSeconds() + 540, "the stress run");

    uint64_t taken = 0, refused = 0, deliveries = 0, copies = 0;
    for (unsigned s = 0; s < kSenders; ++s) {
        for (uint32_t q = 0; q < std::min(ledger->next[s].load(), kSeqs); ++q) {
            const size_t at = Ledger::at(s, q);
            const Kind kind = ledger->kind[at];
            if (kind == Kind::None) continue;  // a reply seq taken after the ledger filled up
            const int32_t status = ledger->status[at];
            const unsigned got = ledger->delivered[at].load();
            deliveries += got;
            if (kind == Kind::Request) {
                const unsigned reads = ledger->reads[at].load();
                if (status == PE_PLUGIN_BUSY)
                    ASSERT_LT(reads, kReadsPerRequest) << s << "/" << q;
                else
                    ASSERT_EQ(reads, kReadsPerRequest) << s << "/" << q << " status " << status;
                ASSERT_EQ(ledger->freed[at], reads) << "request copies " << s << "/" << q;
                ASSERT_EQ(got, 0u);
                copies += reads;
                ++taken;
                continue;
            }
            if (status == PE_OK) {
                ++taken;
                ++copies;
                ASSERT_EQ(got, receiversOf(kind, ledger->target[at]))
                    << "kind " << int(kind) << " " << s << "/" << q;
                ASSERT_EQ(ledger->freed[at], 1) << s << "/" << q;
            } else {
                ++refused;
                ASSERT_EQ(got, 0u) << "refused but delivered " << s << "/" << q;
                // A refused reply had its copy made and freed; refused video
                // was never copied. An event refused because the queue was
                // full (a slow machine: emulation) may have had its copy made,
                // and then freed once.
                if (status == PE_NO_MEMORY)
                    ASSERT_LE(ledger->freed[at], 1) << s << "/" << q;
                else
                    ASSERT_EQ(ledger->freed[at], kind == Kind::Reply ? 1 : 0) << s << "/" << q;
            }
        }
    }
    EXPECT_EQ(ledger->wrongStatus.load(), 0u);
    EXPECT_EQ(ledger->orderBroken.load(), 0u);
    EXPECT_EQ(ledger->corrupt.load(), 0u);
    EXPECT_EQ(tags_untracked(), 0u);
    EXPECT_GT(ledger->cancels.load(), 0u);
    std::printf(
        "stress: %llu records taken, %llu refused, %llu deliveries, %llu copies freed once, %llu releases, "
        "%llu cancels\n",
        (unsigned long long)taken, (unsigned long long)refused, (unsigned long long)deliveries,
        (unsigned long long)copies, (unsigned long long)ledger->releasesSent.load(),
        (unsigned long long)ledger->cancels.load());
}

}  // namespace
