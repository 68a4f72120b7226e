// SPDX-License-Identifier: MIT
// Faults met in the field, reproduced in process with real plugin libraries:
// refused copies whose threads run on, libraries kept mapped by the host's
// policy, the long-lived threads or request Reads that cannot be started, a
// plugins directory that cannot be read, and a requester that cancels fresh
// cookies for weeks.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call_thread_pool.h"
#include "fault_hooks.h"
#include "kit.h"
#include "log_capture.h"
#include "memory_in_use.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"
#include "trace.h"
#include "trampoline.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIELD_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIELD_ASAN_BUILD 1
#endif
#endif
#ifndef FIELD_ASAN_BUILD
#define FIELD_ASAN_BUILD 0
#endif

namespace {

using kit::makeEvent;

// The events a mapped lingering copy has sent so far, or nothing when the
// file is not mapped.
std::optional<unsigned long> sendsOf(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    const auto* counter = static_cast<const unsigned long*>(dlsym(handle, "lingering_sends"));
    const unsigned long sends = counter != nullptr ? __atomic_load_n(counter, __ATOMIC_ACQUIRE) : 0;
    dlclose(handle);
    return sends;
}

// True once the copy's own thread has sent ten more events than now.
bool keepsSending(const std::string& path) {
    const auto before = sendsOf(path);
    if (!before) return false;
    return kit::waitUntil([&] {
        const auto now = sendsOf(path);
        return now && *now >= *before + 10;
    });
}

// A gate that blocked plugin calls wait at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [this] { return m_open; });
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

class FieldCore : public ::testing::Test {
  protected:
    void TearDown() override {
        if (core) core->Stop();
        core.reset();
        faults_fail_thread_starts(0);
    }
    ServiceCore& makeCore() {
        core = std::make_unique<ServiceCore>(sandbox.exePath());
        return *core;
    }

    // Stops the core when the test body is left, also by a failed
    // assertion: opens `gate` first, so that no call waits, and stops before
    // the locals that the plugins' handlers use (declared before it) go.
    class StopOnExit {
      public:
        StopOnExit(FieldCore& test, Gate& gate) : m_test(test), m_gate(gate) {}
        ~StopOnExit() {
            m_gate.open();
            if (m_test.core) m_test.core->Stop();
        }
        StopOnExit(const StopOnExit&) = delete;
        StopOnExit& operator=(const StopOnExit&) = delete;

      private:
        FieldCore& m_test;
        Gate& m_gate;
    };

    // Declared before the core: they outlive every call it makes.
    kit::Journal journal;
    kit::PluginSandbox sandbox;
    std::unique_ptr<ServiceCore> core;
};

// ---- refused plugins whose code has run ---------------------------------

TEST_F(FieldCore, RefusedCopiesWhoseThreadsRunOnStayMappedAndGetNoFurtherCall) {
    // Two copies of one plugin after an update, one whose Load fails, one
    // that answers with the service's own ID, and one without Load whose
    // constructor started the thread: all but one copy are refused.
    for (const char* name : {"first.so", "second.so", "error.so", "core.so"})
        sandbox.addBuilt("lingering.so", name);
    sandbox.addBuilt("lingering_no_load.so", "noload.so");
    kit::LogCapture log;
    ASSERT_TRUE(makeCore().Start());
    ASSERT_EQ(core->plugins().size(), 1u);
    const std::string accepted = core->plugins()[0].fileName;
    ASSERT_TRUE(accepted == "first.so" || accepted == "second.so") << accepted;
    const std::string duplicate = accepted == "first.so" ? "second.so" : "first.so";

    EXPECT_EQ(log.count("plugin " + duplicate + " ID 0x00004100 already loaded"), 1u);
    EXPECT_EQ(log.count("plugin error.so load returned 0 error 1"), 1u);
    EXPECT_EQ(log.count("plugin core.so answered Load with the service's own ID 0x80000000"), 1u);
    EXPECT_EQ(log.count("plugin noload.so has no Load entry point"), 1u);
    const std::vector<std::string> refused = {duplicate, "error.so", "core.so", "noload.so"};
    for (const std::string& name : refused)
        EXPECT_TRUE(keepsSending(sandbox.pluginPath(name))) << name << " was unmapped under its thread";

    core->Stop();
    core.reset();
    // Only the accepted copy had Unload (which ends its thread) and was
    // released; the refused ones run on, with their code in place.
    EXPECT_FALSE(kit::isMapped(sandbox.pluginPath(accepted)));
    for (const std::string& name : refused) EXPECT_TRUE(keepsSending(sandbox.pluginPath(name))) << name;
}

// ---- the host's policy: libraries stay mapped after Unload -------------

struct MappingPolicy {
    const char* name;
    const char* copy;  // lingering copy: "linger..." leaves its thread running after Unload
    bool keep;
};
void PrintTo(const MappingPolicy& c, std::ostream* os) { *os << c.name; }

class LibraryMapping : public FieldCore, public ::testing::WithParamInterface<MappingPolicy> {};

TEST_P(LibraryMapping, AfterStopTheLibraryIsMappedOnlyWhenTheHostKeepsIt) {
    const MappingPolicy& c = GetParam();
    sandbox.addBuilt("lingering.so", c.copy);
    const std::string path = sandbox.pluginPath(c.copy);
    makeCore().setKeepLibrariesMapped(c.keep);
    ASSERT_TRUE(core->Start());
    ASSERT_EQ(core->plugins().size(), 1u);
    ASSERT_TRUE(keepsSending(path));
    core->Stop();
    core.reset();
    EXPECT_EQ(kit::isMapped(path), c.keep);
    // A thread left running after Unload still has its code.
    if (std::string(c.copy).rfind("linger", 0) == 0) {
        EXPECT_TRUE(keepsSending(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, LibraryMapping,
                         ::testing::Values(MappingPolicy{"KeptByTheHostUnderALingeringThread", "linger.so",
                                                         true},
                                           MappingPolicy{"KeptByTheHost", "plain.so", true},
                                           MappingPolicy{"ReleasedByDefault", "plain.so", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the long-lived threads cannot be started ---------------------------

struct LongLivedThread {
    const char* name;
    int passes;  // thread starts that succeed after the last Open
    const char* message;
};
void PrintTo(const LongLivedThread& c, std::ostream* os) { *os << c.name; }

class ThreadStartFails : public FieldCore, public ::testing::WithParamInterface<LongLivedThread> {};

TEST_P(ThreadStartFails, StartFailsNamingTheThreadAndStopClosesAndUnloadsEveryPlugin) {
    const LongLivedThread& c = GetParam();
    kit::Plugin& plugin = sandbox.add("plugin.so", 0x1000).takeEverything();
    // The last Open is followed by the start of the event handler thread,
    // then of the scheduler thread.
    plugin.open = [&c] {
        faults_fail_thread_starts_after(c.passes, 1);
        return 0;
    };
    kit::LogCapture log;
    EXPECT_FALSE(makeCore().Start());
    EXPECT_EQ(faults_thread_starts_armed(), 0);
    EXPECT_EQ(log.count(c.message), 1u);
    core->Stop();
    EXPECT_EQ(plugin.calls("Close"), 1u);
    EXPECT_EQ(plugin.calls("Unload"), 1u);
    // The scheduler starts the start-up Reads: it never ran.
    EXPECT_EQ(plugin.calls("Read"), 0u);
    EXPECT_EQ(log.count("still has"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadStartFails,
    ::testing::Values(LongLivedThread{"EventHandler", 0, "the event handler thread could not be started"},
                      LongLivedThread{"Scheduler", 1, "the scheduler thread could not be started"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- request Reads that cannot be started -------------------------------

TEST_F(FieldCore, RequestWithReadsThatCannotStartGetsNoMemoryAndOneWarningPerEpisode) {
    // Every thread started here must be new: no core has run in this
    // process, so no call thread is parked.
    if (faults_threads_started() != 0) GTEST_SKIP() << "needs a process in which no core has run yet";
    kit::Plugin& sender = sandbox.add("sender.so", 0x1000).takeEverything();
    kit::Plugin& first = sandbox.add("first.so", 0x1001).takeEverything();
    kit::Plugin& second = sandbox.add("second.so", 0x1002).takeEverything();
    sender.acceptsRead = false;
    // Every Read holds its call thread until the end, so that no thread is
    // ever parked and each Read needs a thread start of its own.
    Gate gate;
    const StopOnExit stopFirst(*this, gate);
    const auto block = [&gate](const PlugInReadIn&) { gate.pass(); };
    first.read = block;
    second.read = block;
    const auto reads = [&] { return first.calls("Read") + second.calls("Read"); };

    kit::LogCapture log;
    ASSERT_TRUE(makeCore().Start());
    ASSERT_TRUE(kit::waitUntil([&] { return reads() == 2; }));  // the start-up Reads
    ASSERT_EQ(callThreadCounts().parked, 0u);
    uint8_t data[16] = "request";
    const auto request = [&] { return kit::send(makeEvent(0, PE_SELECT_2, 0x2, data, sizeof data)); };
    const std::string warning = "Read call(s) of a request could not be started";
    // These warnings come from the sender's thread, which leaves them to the
    // scheduler's next tick; the test gives them to the log at once.
    const auto logged = [&](const std::string& text) {
        vrv::flushDeferredWarnings();
        return log.count(text);
    };

    // One of the two Reads is lost: the other runs, the sender hears of it.
    faults_fail_thread_starts(1);
    EXPECT_EQ(request(), PE_NO_MEMORY);
    EXPECT_TRUE(kit::waitUntil([&] { return reads() == 3; }));
    EXPECT_EQ(logged("1 of 2 " + warning), 1u);
    // Further losses in the same episode are counted, not logged each.
    for (int i = 0; i < 4; ++i) {
        faults_fail_thread_starts(2);
        EXPECT_EQ(request(), PE_NO_MEMORY);
    }
    EXPECT_EQ(logged(warning), 1u);
    // A request whose Reads all start ends the episode with the count.
    EXPECT_EQ(request(), PE_OK);
    EXPECT_TRUE(kit::waitUntil([&] { return reads() == 5; }));
    EXPECT_EQ(logged("9 Read call(s) of 5 request(s) could not be started"), 1u);
    // A new episode is reported anew, and counted when the core stops.
    faults_fail_thread_starts(2);
    EXPECT_EQ(request(), PE_NO_MEMORY);
    EXPECT_EQ(logged("2 of 2 " + warning), 1u);
    gate.open();
    core->Stop();
    EXPECT_EQ(logged("2 Read call(s) of 1 request(s) could not be started"), 1u);
    EXPECT_EQ(reads(), 5u);
}

// ---- the plugins directory cannot be read --------------------------------

TEST_F(FieldCore, PluginsDirectoryThatCannotBeOpenedForWantOfDescriptorsIsAnError) {
#if FIELD_ASAN_BUILD
    // UBSan's vptr check needs a pipe to test memory: with no descriptor
    // left it takes every object for a bad one.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    sandbox.add("plugin.so", 0x1000).takeEverything();
    makeCore();
    kit::LogCapture log;
    // Every descriptor below a lowered limit is taken.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 128);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int why = errno;
    const bool started = core->Start();
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(why, EMFILE);

    EXPECT_TRUE(started);
    EXPECT_TRUE(core->plugins().empty());
    const std::string expected =
        "plugins directory " + sandbox.root() + "/plugins cannot be read: " + strerror(EMFILE);
    EXPECT_EQ(log.count(expected), 1u) << (log.dump());
}

// ---- cancels of requests -------------------------------------------------

TEST_F(FieldCore, CancelsAreKeptOnlyWhileAReadWithTheirCookieRuns) {
    kit::Plugin& sender = sandbox.add("sender.so", 0x1000).takeEverything();
    kit::Plugin& reader = sandbox.add("reader.so", 0x1001).takeEverything();
    sender.acceptsRead = false;
    constexpr uint32_t kCookie = 7;
    Gate cancelled;
    std::atomic<bool> inRead{false};
    std::atomic<int32_t> replyStatus{-1};
    const StopOnExit stopFirst(*this, cancelled);
    reader.read = [&](const PlugInReadIn& in) {
        if (in.replyCookie != kCookie) return;
        uint8_t answer[8] = "answer";
        const bool first = replyStatus.load() == -1;
        if (first) {
            inRead = true;
            cancelled.pass();
        }
        replyStatus = reader.send(makeEvent(reader.id, PE_SELECT_2, 0x2, answer, sizeof answer, kCookie));
    };
    ASSERT_TRUE(makeCore().Start());
    const auto cancel = [&](uint32_t cookie) {
        return kit::send(makeEvent(0, PE_CANCEL, 0, nullptr, 0, cookie));
    };

    // A requester that uses fresh cookies and cancels each on time-out: a
    // million cancels, each of which would take a few dozen bytes if kept,
    // leave the heap as it was.
    const size_t heapBefore = memoryInUse();
    for (uint32_t cookie = 1000; cookie < 1000 + 1000000; ++cookie) {
        ASSERT_EQ(cancel(cookie), PE_OK);
    }
    EXPECT_LT(memoryInUse(), heapBefore + (size_t(1) << 20));

    // A cancel of a Read that runs is kept, and its reply refused, until
    // the Read has returned.
    uint8_t data[8] = "ask";
    ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, data, sizeof data, kCookie)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return inRead.load(); }));
    ASSERT_EQ(cancel(kCookie), PE_OK);
    for (uint32_t cookie = 1; cookie < 1000; ++cookie)
        if (cookie != kCookie) {
            ASSERT_EQ(cancel(cookie), PE_OK);
        }
    cancelled.open();
    ASSERT_TRUE(kit::waitUntil([&] { return replyStatus.load() != -1; }));
    EXPECT_EQ(replyStatus.load(), PE_NO_WAITER);

    // The same cookie requested again takes replies.
    replyStatus = -2;
    ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, data, sizeof data, kCookie)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return replyStatus.load() != -2; }));
    EXPECT_EQ(replyStatus.load(), PE_OK);
}

}  // namespace
