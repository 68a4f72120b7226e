// SPDX-License-Identifier: MIT
// Plugins that do what the boundary allows but no well-behaved plugin would:
// a Read that never returns, a thread that goes on sending through Close and
// after the core has gone, a receiver that keeps every buffer, a Load that
// floods the queue, null pointers, missing entry points, and files in the
// plugins directory that are no plugins at all. The core must neither crash
// nor hang, deliver nothing it refused, and free every copy it made once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fault_hooks.h"
#include "kit.h"
#include "log_capture.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "status_not_written.h"
#include "tagged_data.h"
#include "trampoline.h"
#include "trampoline_core.h"

namespace {

using kit::FreeCounts;
using kit::kHangSeconds;
using kit::makeEvent;

class MisbehavingPlugins : public kit::TrampolineCoreTest {};

// The deliveries that carried tagged data, in order.
std::vector<kit::Call> tagged(const kit::Plugin& plugin) {
    std::vector<kit::Call> out;
    for (const kit::Call& d : plugin.deliveries())
        if (d.tagged) out.push_back(d);
    return out;
}

int32_t sendTagged(uint32_t sender, uint32_t seq, uint32_t sourceId, uint32_t length = 64) {
    alignas(8) uint8_t buffer[256];
    kit::fillTagged(buffer, length, sender, seq);
    return kit::send(makeEvent(sourceId, PE_SELECT_2, 0x2, buffer, length));
}

TEST_F(MisbehavingPlugins, ReadThatNeverReturnsBoundsTheStopAndKeepsItsLibraryMapped) {
    kit::Plugin& observer = addPlugin("observer.so", 0x1000);
    observer.acceptsRead = false;
    sandbox.addBuilt("stuck_reader.so", "stuck_reader.so");
    startCore();
    ASSERT_EQ(core->plugins().size(), 2u);
    ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_1, 0x1)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] {
        for (const kit::Call& d : observer.deliveries())
            if (d.sourceId == 0x5700) return true;
        return false;
    })) << "the Read did not start";

    kit::LogCapture log;
    stopCore();
    EXPECT_EQ(log.count("stuck_reader.so"), 1u) << "no warning names the busy plugin";
    EXPECT_EQ(observer.calls("Close"), 1u);
    EXPECT_EQ(observer.calls("Unload"), 1u);
    void* mapped = dlopen(sandbox.pluginPath("stuck_reader.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(mapped, nullptr) << "the library of a running call was unmapped";
    if (mapped != nullptr) dlclose(mapped);
    // The service itself goes on: a new core starts and serves.
    core.reset();
    std::filesystem::remove(sandbox.pluginPath("stuck_reader.so"));
    startCore();
    EXPECT_EQ(sendTagged(0, 1, observer.id), PE_OK);
    EXPECT_TRUE(kit::waitUntil([&] { return tagged(observer).size() == 1; }));
}

TEST_F(MisbehavingPlugins, ThreadThatSendsThroughCloseAndAfterTheCoreIsGone) {
    enum Phase : uint8_t { kRunning, kClosing, kStopped, kDestroyed };
    constexpr uint32_t kSeqs = 1u << 20;
    FreeCounts freed(kSeqs);
    std::atomic<Phase> phase{kRunning};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sentIn[kDestroyed + 1] = {};  // sends begun in each phase
    std::vector<std::pair<Phase, int32_t>> sent;        // by seq; the sender thread's alone until joined
    sent.reserve(kSeqs);
    std::thread chatter;
    const auto sentAfter = [&](Phase p) { return kit::waitUntil([&] { return sentIn[p].load() > 0; }); };

    // Hundreds of thousands of sends: the keeper notes what it got itself.
    journal.reset();
    kit::Plugin& talker = addPlugin("talker.so", 0x1000);
    kit::Plugin& keeper = addPlugin("keeper.so", 0x1001);
    talker.acceptsWrite = false;
    talker.open = [&] {
        chatter = std::thread([&] {
            alignas(8) uint8_t buffer[96];
            for (uint32_t seq = 0; seq < kSeqs && !stop.load(); ++seq) {
                const Phase before = phase.load();
                kit::fillTagged(buffer, sizeof buffer, 0, seq);
                const int32_t status =
                    talker.send(makeEvent(talker.id, PE_SELECT_2, 0x2, buffer, sizeof buffer));
                sent.emplace_back(before, status);
                ++sentIn[before];
                if (seq % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        return 0;
    };
    talker.close = [&] {
        phase = kClosing;
        // Let it send during Close: wait until it has, however slow the machine.
        EXPECT_TRUE(sentAfter(kClosing)) << "the thread sent nothing during Close";
    };
    // The keeper keeps every other buffer and gives it back from a thread of
    // its own, also while and after the core stops.
    std::mutex keptLock;
    std::vector<const void*> kept;  // under keptLock
    std::vector<uint32_t> got;      // the seqs delivered, in order; under keptLock
    std::atomic<size_t> gotCount{0};
    std::atomic<bool> releasing{true};
    std::thread releaser;
    keeper.open = [&] {
        releaser = std::thread([&] {
            for (;;) {
                std::vector<const void*> batch;
                {
                    std::lock_guard<std::mutex> hold(keptLock);
                    batch.swap(kept);
                }
                // Once the stop has unloaded the keeper, no plugin has its ID:
                // its releases are refused, and the stop frees what it kept.
                // Once the core is being destroyed it takes no event at all.
                // The phase, read when the release has returned, only grows.
                for (const void* data : batch) {
                    const int32_t status = keeper.release(data);
                    const Phase now = phase.load();
                    if (now == kRunning)
                        EXPECT_EQ(status, PE_OK);
                    else if (now == kClosing)
                        EXPECT_TRUE(status == PE_OK || status == PE_NOT_HOLDER) << status;
                    else
                        EXPECT_TRUE(status == PE_OK || status == PE_NOT_HOLDER || status == PE_STOPPING)
                            << status;
                }
                if (batch.empty() && !releasing.load()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        return 0;
    };
    keeper.deliver = [&](const kit::Call& d) {
        if (!d.tagged) return false;  // the core's own documents
        std::lock_guard<std::mutex> hold(keptLock);
        got.push_back(d.tag.seq);
        ++gotCount;
        if (d.tag.seq % 2 != 0) return false;
        kept.push_back(d.data);
        return true;
    };

    startCore();
    ASSERT_TRUE(kit::waitUntil([&] { return gotCount.load() > 2000; }));
    stopCore();
    phase = kStopped;
    EXPECT_TRUE(sentAfter(kStopped)) << "the thread sent nothing after the stop";
    core.reset();
    phase = kDestroyed;
    EXPECT_TRUE(sentAfter(kDestroyed)) << "the thread sent nothing once the core was gone";
    stop = true;
    chatter.join();
    releasing = false;
    releaser.join();

    std::vector<bool> delivered(sent.size(), false);
    for (const uint32_t seq : got) {
        ASSERT_LT(seq, sent.size());
        EXPECT_FALSE(delivered[seq]) << "delivered twice: " << seq;
        delivered[seq] = true;
    }
    size_t late = 0;
    for (uint32_t seq = 0; seq < sent.size(); ++seq) {
        const auto [before, status] = sent[seq];
        if (before != kRunning) {
            ++late;
            EXPECT_EQ(status, PE_STOPPING) << "seq " << seq;
        } else {
            EXPECT_TRUE(status == PE_OK || status == PE_STOPPING) << "seq " << seq << " status " << status;
        }
        if (status != PE_OK) {
            EXPECT_FALSE(delivered[seq]) << "a refused event was delivered: " << seq;
        }
        // Taken events are freed once, delivered or not; refused ones were
        // never copied.
        EXPECT_EQ(freed(seq), status == PE_OK ? 1 : 0) << "seq " << seq;
    }
    EXPECT_GT(late, 0u) << "the thread sent nothing after Close began";
}

TEST_F(MisbehavingPlugins, ReceiversThatKeepEveryBufferHaveThemFreedOnceAtStop) {
    constexpr uint32_t kEvents = 1000;
    FreeCounts freed(kEvents);
    kit::Plugin& first = addPlugin("first.so", 0x1000);
    kit::Plugin& second = addPlugin("second.so", 0x1001);
    auto keepAll = [](const kit::Call&) { return true; };
    first.deliver = keepAll;
    second.deliver = keepAll;
    startCore();
    for (uint32_t seq = 0; seq < kEvents; ++seq) ASSERT_EQ(sendTagged(0, seq, 0x7777), PE_OK);
    ASSERT_TRUE(
        kit::waitUntil([&] { return tagged(first).size() == kEvents && tagged(second).size() == kEvents; }));
    for (uint32_t seq = 0; seq < kEvents; ++seq) ASSERT_EQ(freed(seq), 0) << "freed while still kept";
    stopCore();
    for (uint32_t seq = 0; seq < kEvents; ++seq) ASSERT_EQ(freed(seq), 1) << "seq " << seq;
    // A release that comes after the stop finds nothing to free: its plugin
    // is no longer loaded.
    const kit::Call late = tagged(first).front();
    EXPECT_EQ(first.release(late.data), PE_NOT_HOLDER);
    EXPECT_EQ(freed(late.tag.seq), 1);
}

TEST_F(MisbehavingPlugins, LoadThatSendsTenThousandEventsHasThemAllDeliveredInOrder) {
    constexpr uint32_t kEvents = 10000;
    FreeCounts freed(kEvents);
    kit::Plugin& flooder = addPlugin("flooder.so", 0x1000);
    kit::Plugin& receiver = addPlugin("receiver.so", 0x1001);
    flooder.acceptsWrite = false;
    std::vector<int32_t> statuses;
    flooder.load = [&](PlugInLoadOut&) {
        alignas(8) uint8_t buffer[80];
        for (uint32_t seq = 0; seq < kEvents; ++seq) {
            kit::fillTagged(buffer, sizeof buffer, 0, seq);
            statuses.push_back(flooder.send(makeEvent(flooder.id, PE_SELECT_2, 0x2, buffer, sizeof buffer)));
        }
        return 0;
    };
    startCore();
    EXPECT_EQ(statuses, std::vector<int32_t>(kEvents, PE_OK));
    ASSERT_TRUE(kit::waitUntil([&] { return tagged(receiver).size() >= kEvents; }));
    const std::vector<kit::Call> got = tagged(receiver);
    ASSERT_EQ(got.size(), kEvents);
    for (uint32_t seq = 0; seq < kEvents; ++seq) {
        ASSERT_TRUE(got[seq].tagged) << seq;
        ASSERT_EQ(got[seq].tag.seq, seq);
    }
    ASSERT_TRUE(kit::waitUntil([&] { return freed(kEvents - 1) == 1; }));
    for (uint32_t seq = 0; seq < kEvents; ++seq) ASSERT_EQ(freed(seq), 1) << seq;
}

struct NullCase {
    const char* name;
    bool nullEvent;
    bool nullResult;
    bool nullData;
    uint32_t length;
    bool delivered;
};
void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullPointers : public MisbehavingPlugins, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullPointers, AreIgnoredOrCarryNoData) {
    const NullCase& c = GetParam();
    kit::Plugin& receiver = addPlugin("receiver.so", 0x1000);
    char text[] = "payload";
    auto sendCase = [&] {
        _PlugInEvent event = makeEvent(0x4444, PE_SELECT_2, 0x2, c.nullData ? nullptr : text, c.length);
        PlugInEventResult result{sizeof result, 1, STATUS_NOT_WRITTEN};
        EXPECT_EQ(FlatPluginEvent(c.nullEvent ? nullptr : &event, c.nullResult ? nullptr : &result), 0);
        if (!c.nullResult) {
            EXPECT_EQ(result.status, c.nullEvent ? STATUS_NOT_WRITTEN : PE_OK);
        }
    };
    receiver.load = [&](PlugInLoadOut&) {  // before the core runs
        sendCase();
        return 0;
    };
    startCore();
    sendCase();
    // A marker queued behind both shows that everything before it was handled.
    ASSERT_EQ(kit::send(makeEvent(0x4445, PE_SELECT_2, 0x2)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] {
        for (const kit::Call& d : receiver.deliveries())
            if (d.sourceId == 0x4445) return true;
        return false;
    }));
    size_t seen = 0;
    for (const kit::Call& d : receiver.deliveries()) {
        if (d.sourceId != 0x4444) continue;
        ++seen;
        if (c.nullData || c.length == 0) {
            EXPECT_EQ(d.data, nullptr);
            EXPECT_EQ(d.length, 0u);
        } else {
            EXPECT_EQ(d.bytes, std::string(text, c.length));
        }
    }
    EXPECT_EQ(seen, c.delivered ? 2u : 0u);
    // A release with no buffer changes nothing.
    EXPECT_EQ(receiver.release(nullptr), PE_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, NullPointers,
                         ::testing::Values(NullCase{"NullEvent", true, false, false, 7, false},
                                           NullCase{"NullResult", false, true, false, 7, true},
                                           NullCase{"BothNull", true, true, false, 7, false},
                                           NullCase{"NullDataWithLength", false, false, true, 7, true},
                                           NullCase{"DataWithZeroLength", false, false, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MisbehavingPlugins, PluginWithOnlyLoadIsServedWithoutCallsThroughMissingEntryPoints) {
    // Claims every event, Reads and a thread of its own.
    kit::Plugin& bare = sandbox.add("bare.so", 0x1014, kit::Trampolines::Build::OnlyLoad).takeEverything();
    bare.startThread = true;  // IOCTL request 1, which it lacks
    kit::Plugin& receiver = addPlugin("receiver.so", 0x1000);
    startCore();
    ASSERT_EQ(core->plugins().size(), 2u);
    EXPECT_EQ(bare.calls("Load"), 1u);
    // Write, IOCTL 2, IOCTL 3 and a request Read, none of which it has.
    EXPECT_EQ(kit::send(makeEvent(0x4444, PE_SELECT_2, 0x2)), PE_OK);
    EXPECT_EQ(kit::send(makeEvent(receiver.id, PE_SELECT_2 | PE_TARGETED, 0x2)), PE_OK);
    EXPECT_EQ(kit::send(makeEvent(0x4444, PE_CONTROL, 0x2)), PE_OK);
    EXPECT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2)), PE_OK);
    // Three deliveries of ours and the request Read, beside the start-up
    // Read and the core's own documents.
    ASSERT_TRUE(kit::waitUntil([&] {
        size_t ours = 0;
        for (const kit::Call& d : receiver.deliveries())
            ours += d.sourceId == 0x4444 || d.request != 0 ? 1 : 0;
        return ours >= 3 && receiver.calls("Read") == 2;
    }));
    kit::LogCapture log;
    stopCore();
    EXPECT_EQ(log.count("still has"), 0u);
    EXPECT_EQ(receiver.calls("Close"), 1u);
    EXPECT_EQ(bare.calls("Close") + bare.calls("Unload") + bare.calls("Read") + bare.calls("IOCTL"), 0u);
}

TEST(PluginFiles, ThatAreNoPluginsAreSkippedAndTheRestLoads) {
    kit::ExeDir dir;
    // Where the core keeps its settings file: not the directory that tests
    // running beside this one share.
    const kit::WorkingDirectory cwd{dir.path()};
    dir.installBad("empty.so", kit::BadFile::Empty);
    dir.installBad("truncated.so", kit::BadFile::Truncated);
    dir.installBad("text.so", kit::BadFile::Text);
    dir.installBad("needs_missing.so", kit::BadFile::MissingLibrary);
    dir.installBad("no_load.so", kit::BadFile::NoLoad);
    std::ifstream whole(kit::Trampolines::build(), std::ios::binary);
    std::stringstream bytes;
    bytes << whole.rdbuf();
    // Cut inside the loadable segments (a cut after them loads fine: the
    // loader needs no section headers).
    dir.writeFile("cut.so", bytes.str().substr(0, 4096));
    kit::Trampolines plugins{dir};
    kit::Plugin& good = plugins.add("good.so", 0x4242);
    good.allServices(0xFFFFFFFFu);
    good.acceptsWrite = true;

    kit::LogCapture log;
    ServiceCore core{wxFileName(dir.exePath())};
    ASSERT_TRUE(core.Start());
    ASSERT_EQ(core.plugins().size(), 1u);
    EXPECT_EQ(core.plugins()[0].fileName, "good.so");
    EXPECT_EQ(core.plugins()[0].loadInfo.id, 0x4242u);
    EXPECT_EQ(kit::send(makeEvent(0x1, PE_SELECT_2, 0x2)), PE_OK);
    kit::runWithin([&] { core.Stop(); }, kHangSeconds, "Stop");
    EXPECT_TRUE(core.plugins().empty());
    for (const char* name : {"empty.so", "truncated.so", "text.so", "needs_missing.so", "cut.so"})
        EXPECT_GE(log.count(name), 1u) << "nothing logged for " << name;
}

}  // namespace
