// SPDX-License-Identifier: MIT
// Faults injected into a running core: the router's data copy cannot be
// allocated, a call thread (or the event handler thread) cannot be started,
// the settings file cannot be written. Each time the core must report the
// failure where the rules say so, lose nothing it took, free every copy it
// made exactly once and go on serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_settings.h"
#include "fault_hooks.h"
#include "log_capture.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"
#include "trampoline.h"

namespace {

using kit::makeEvent;

constexpr uint32_t kSeqs = 128;  // leaves more blockers (from 50) than threads ever park
constexpr uint32_t kVideoSource = 0x7000;
constexpr uint32_t kFailingLength = 333;  // no other allocation of the test has this size

class FaultInjection : public ::testing::Test {
  protected:
    void SetUp() override { tags_track(freed, 1, kSeqs); }
    void TearDown() override {
        core.reset();
        tags_track(nullptr, 0, 0);
        faults_fail_thread_starts(0);
    }

    void start() {
        core = std::make_unique<ServiceCore>(sandbox.exePath());
        ASSERT_TRUE(core->Start());
        ASSERT_EQ(core->plugins().size(), 2u);
    }
    // The scheduler starts a Read for each plugin that takes Reads; a
    // thread fault armed before it has must not hit those.
    void waitForStartUpReads() {
        ASSERT_TRUE(kit::waitUntil([&] { return receiver.calls("Read") >= 1; }));
    }

    // Sends a tagged event of seq from the test thread and returns its status.
    int32_t sendTagged(uint32_t seq, uint32_t length, uint32_t sourceId, uint32_t flags, uint32_t eventClass,
                       bool startMark = false) {
        alignas(8) uint8_t buffer[512];
        kit::fillTagged(buffer, length, 0, seq);
        _PlugInEvent event = makeEvent(sourceId, flags, eventClass, buffer, length);
        if (startMark) event.startMark = PE_START_MARK;
        return kit::send(event);
    }

    // Waits until every event queued so far has been delivered: a plain
    // event queued last has reached the receiver.
    void flush(uint32_t seq) {
        ASSERT_EQ(sendTagged(seq, 32, sender.id, PE_SELECT_2, 0x2), PE_OK);
        ASSERT_TRUE(kit::waitUntil([&] { return received(seq); }));
    }

    bool received(uint32_t seq) const {
        for (const kit::Call& d : receiver.deliveries())
            if (d.tagged && d.tag.seq == seq) return true;
        return false;
    }
    // The IOCTL request 1 calls the receiver got.
    size_t starts() const {
        return journal.count([&](const kit::Call& c) {
            return c.is(receiver.name(), "IOCTL") && c.request == PE_IOCTL_START;
        });
    }

    kit::Journal journal;
    kit::PluginSandbox sandbox;
    // Takes neither Reads nor Writes.
    kit::Plugin& sender = sandbox.add("sender.so", 0x1000);
    // Takes every event by Write and Reads; keeps nothing.
    kit::Plugin& receiver = sandbox.add("receiver.so", 0x1001).takeEverything();
    std::unique_ptr<ServiceCore> core;
    uint8_t freed[kSeqs] = {};
};

// ---- the router's data copy ---------------------------------------------

struct CopyFailure {
    const char* name;
    bool video;
    bool admittedBefore;  // the source sent a start mark before
    bool startMarked;     // the failing event carries a start mark
    int32_t nextStatus;   // of the source's next event, without a start mark
};
void PrintTo(const CopyFailure& c, std::ostream* os) { *os << c.name; }

class RouterCopyFailure : public FaultInjection, public ::testing::WithParamInterface<CopyFailure> {};

TEST_P(RouterCopyFailure, RefusesWithNoMemoryAndForgetsTheSourceItAdmitted) {
    const CopyFailure& c = GetParam();
    start();
    const uint32_t flags = c.video ? PE_SELECT_1 : PE_SELECT_2;
    const uint32_t eventClass = c.video ? (PE_VIDEO_CLASS | 0x2) : 0x2;
    const uint32_t source = c.video ? kVideoSource : sender.id;
    if (c.admittedBefore) {
        ASSERT_EQ(sendTagged(0, 64, source, flags, eventClass, true), PE_OK);
    }

    faults_fail_next_malloc(kFailingLength);
    EXPECT_EQ(sendTagged(1, kFailingLength, source, flags, eventClass, c.startMarked), PE_NO_MEMORY);
    EXPECT_FALSE(faults_malloc_armed()) << "the failed allocation was not the router's copy";

    EXPECT_EQ(sendTagged(2, 64, source, flags, eventClass), c.nextStatus);
    flush(3);
    EXPECT_FALSE(received(1));
    EXPECT_EQ(received(2), c.nextStatus == PE_OK);
    // The core goes on: a start mark admits the source again.
    if (c.video) {
        EXPECT_EQ(sendTagged(4, 64, source, flags, eventClass, true), PE_OK);
    }
    flush(5);

    core->Stop();
    EXPECT_EQ(freed[1], 0) << "a copy that was never made was freed";
    for (uint32_t seq : {0u, 2u, 3u, 4u, 5u}) {
        const bool taken = received(seq);
        EXPECT_EQ(freed[seq], taken ? 1 : 0) << "seq " << seq;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouterCopyFailure,
    ::testing::Values(CopyFailure{"PlainEvent", false, false, false, PE_OK},
                      CopyFailure{"StartMarkedVideo", true, false, true, PE_NOT_ADMITTED},
                      CopyFailure{"CountedVideoOfAdmittedSource", true, true, false, PE_NOT_ADMITTED},
                      CopyFailure{"RestartMarkOfAdmittedSource", true, true, true, PE_NOT_ADMITTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultInjection, FailedReplyCopyLeavesTheReplyGateOpen) {
    constexpr uint32_t kCookie = 77;
    std::vector<int32_t> statuses;
    std::atomic<bool> done{false};
    receiver.read = [&](const PlugInReadIn& in) {
        if (in.replyCookie != kCookie) return;
        alignas(8) uint8_t buffer[512];
        for (uint32_t seq : {10u, 11u, 12u}) {
            const uint32_t length = seq == 10 ? kFailingLength : 48;
            if (seq == 10) faults_fail_next_malloc(kFailingLength);
            kit::fillTagged(buffer, length, 0, seq);
            statuses.push_back(
                receiver.send(makeEvent(receiver.id, PE_SELECT_2, 0x2, buffer, length, in.replyCookie)));
        }
        done = true;
    };
    start();
    ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, nullptr, 0, kCookie)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(statuses, (std::vector<int32_t>{PE_NO_MEMORY, PE_OK, PE_OK}));
    flush(13);
    EXPECT_FALSE(received(10));
    EXPECT_TRUE(received(11));
    EXPECT_TRUE(received(12));
    core->Stop();
    EXPECT_EQ(freed[10], 0);
    EXPECT_EQ(freed[11], 1);
    EXPECT_EQ(freed[12], 1);
}

// ---- threads that cannot be started -------------------------------------

TEST_F(FaultInjection, RequestReadThatCannotStartIsDroppedAndItsCopyFreed) {
    constexpr uint32_t kFirstBlocker = 50;
    std::vector<uint32_t> readSeqs;
    std::mutex lock;
    std::atomic<uint32_t> blocked{0};
    std::atomic<bool> unblock{false};
    receiver.read = [&](const PlugInReadIn& in) {
        BufferTag tag;
        if (!kit::readTagged(in.data, in.length, tag)) return;
        if (tag.seq >= kFirstBlocker) {  // holds its call thread until the end
            ++blocked;
            while (!unblock.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        readSeqs.push_back(tag.seq);
    };
    // Call threads busy before this core ran (a call of an earlier test in
    // this process that has not returned) are no part of what follows.
    const size_t busyBefore = kit::busyCallThreads();
    start();
    waitForStartUpReads();
    alignas(8) uint8_t buffer[128];
    // Calls run on parked call threads before new ones are started: occupy
    // every parked thread with a blocking Read, so that the next call must
    // start a thread. A thread of an earlier call may park only after it
    // has returned, so wait each time until every thread that is not
    // blocked has parked or ended before counting the parked ones.
    for (uint32_t seq = kFirstBlocker;; ++seq) {
        ASSERT_LT(seq, kSeqs) << "call threads never ran out";
        kit::fillTagged(buffer, sizeof buffer, 0, seq);
        ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
        const uint32_t blockers = seq - kFirstBlocker + 1;
        ASSERT_TRUE(kit::waitUntil([&] { return blocked.load() == blockers; }));
        ASSERT_TRUE(kit::waitUntil([&] { return kit::busyCallThreads() == busyBefore + blockers; }))
            << "a call thread neither parked nor ended";
        if (callThreadCounts().parked == 0) break;
    }

    kit::fillTagged(buffer, sizeof buffer, 0, 20);
    faults_fail_thread_starts(1);
    EXPECT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_NO_MEMORY)
        << "the sender learns that its Read was lost";
    EXPECT_EQ(faults_thread_starts_armed(), 0) << "the request started no thread";
    EXPECT_EQ(freed[20], 1) << "the copy of the dropped call";

    kit::fillTagged(buffer, sizeof buffer, 0, 21);
    EXPECT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return freed[21] == 1; }));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(readSeqs, std::vector<uint32_t>{21});
    }
    flush(22);
    unblock = true;

    kit::LogCapture log;
    core->Stop();
    EXPECT_EQ(log.count("still has"), 0u) << "a call that never started was counted as running";
    EXPECT_EQ(freed[20], 1);
}

TEST_F(FaultInjection, StartRequestThatCannotStartLeavesThePluginInService) {
    // Request 1 comes during the load pass, before the test could occupy
    // call threads parked by earlier cores in this process; ctest runs each
    // case in a process of its own, where none are.
    if (faults_threads_started() != 0) GTEST_SKIP() << "needs a process in which no core has run yet";
    receiver.startThread = true;
    receiver.load = [](PlugInLoadOut&) {
        faults_fail_thread_starts(1);
        return 0;
    };
    start();
    EXPECT_EQ(faults_thread_starts_armed(), 0);
    flush(30);
    EXPECT_EQ(starts(), 0u);
    kit::LogCapture log;
    core->Stop();
    EXPECT_EQ(log.count("still has"), 0u);
    EXPECT_EQ(receiver.calls("Close"), 1u);
    EXPECT_EQ(receiver.calls("Unload"), 1u);
}

TEST_F(FaultInjection, EventThreadThatCannotStartLosesNoBufferAndStopDoesNotHang) {
    // The last Open is followed at once by the start of the event thread.
    receiver.open = [] {
        faults_fail_thread_starts(1);
        return 0;
    };
    core = std::make_unique<ServiceCore>(sandbox.exePath());
    EXPECT_FALSE(core->Start()) << "a core without its event thread is no service";
    EXPECT_EQ(faults_thread_starts_armed(), 0);
    alignas(8) uint8_t buffer[64];
    for (uint32_t seq = 40; seq < 45; ++seq) {
        kit::fillTagged(buffer, sizeof buffer, 0, seq);
        EXPECT_EQ(kit::send(makeEvent(sender.id, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
    }
    core->Stop();
    EXPECT_EQ(receiver.deliveryCount(), 0u);
    for (uint32_t seq = 40; seq < 45; ++seq) EXPECT_EQ(freed[seq], 1) << "seq " << seq;
}

// ---- the settings file cannot be written --------------------------------

struct UnwritableSettings {
    const char* name;
    const char* before;  // the file's content, or null for a directory in its place
    bool noRoomToWrite;  // writes fail as on a full disk
    bool setting;        // the setting in force: the one read, or the default
};
void PrintTo(const UnwritableSettings& c, std::ostream* os) { *os << c.name; }

class SettingsNotWritable : public FaultInjection,
                            public ::testing::WithParamInterface<UnwritableSettings> {};

// Writes beyond zero bytes fail with EFBIG (not a signal) while it lives.
class NoRoomToWrite {
  public:
    NoRoomToWrite() {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit none = m_old;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoRoomToWrite() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

  private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
};

TEST_P(SettingsNotWritable, SettingInForceIsKeptAndTheDocumentIsStillSent) {
    const UnwritableSettings& c = GetParam();
    const std::string path = sandbox.root() + "/core.xml";
    if (c.before == nullptr)
        std::filesystem::create_directory(path);
    else
        std::ofstream(path) << c.before;
    start();
    // The scheduler reads and saves the settings once at start-up; the
    // direct load below comes after that.
    ASSERT_TRUE(kit::waitUntil([&] {
        for (const kit::Call& d : receiver.deliveries())
            if (d.request == PE_IOCTL_TARGETED && d.bytes.find("Throttling=") != std::string::npos &&
                d.bytes.find("Time=") == std::string::npos)
                return true;
        return false;
    }));
    const size_t before = receiver.deliveryCount();
    bool setting = !c.setting;
    {
        std::unique_ptr<NoRoomToWrite> full;
        if (c.noRoomToWrite) full = std::make_unique<NoRoomToWrite>();
        setting = loadCoreSettings(*core);
    }
    EXPECT_EQ(setting, c.setting);
    flush(50);
    std::string document;
    for (const kit::Call& d : receiver.deliveries())
        if (d.request == PE_IOCTL_TARGETED && !d.bytes.empty()) document = d.bytes;
    EXPECT_GT(receiver.deliveryCount(), before);
    EXPECT_NE(document.find(c.setting ? "Throttling=\"1\"" : "Throttling=\"0\""), std::string::npos)
        << document;
    core->Stop();
    if (c.before == nullptr) {
        EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
        // Never a file cut short: either the old settings or complete new ones.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("Throttling=\"0\""), std::string::npos) << text.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsNotWritable,
                         ::testing::Values(UnwritableSettings{"DirectoryInItsPlace", nullptr, false, true},
                                           UnwritableSettings{
                                               "DiskFull",
                                               "<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" "
                                               "Throttling=\"0\" />\n</Kolt>\n",
                                               true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
