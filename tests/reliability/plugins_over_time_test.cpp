// SPDX-License-Identifier: MIT
// What plugins did to the service over time in the field, reproduced with
// the real daemon and copies of the field plugin (support/plugins/
// field_plugin.c): a signal handler that calls FlatPluginEvent on the thread
// it interrupted, children forked by a plugin, one plugin whose Reads never
// return, a reply waiting at a gate that never opens, a Write, a Close or an
// Unload that never returns at stop, and the service's signals taken by a
// plugin.
#include <syslog.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_sandbox.h"
#include "service_test.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;

class OverTime : public ServiceTest {
  protected:
    std::string plugins() const { return m_dir / "bin/plugins"; }
    // A copy of the field plugin as plugins/<name>; its behaviour comes from
    // the name.
    std::string add(const std::string& name) {
        const std::string path = plugins() + "/" + name;
        fs::copy_file(kit::builtPlugin("field.so"), path);
        return path;
    }
    // The words of "<plugin>.result" once the copy has written it, by key.
    static std::map<std::string, long long> Result(const std::string& plugin,
                                                   std::chrono::milliseconds timeout = 20s) {
        std::map<std::string, long long> words;
        if (!WaitForText(plugin + ".result", "\n", timeout)) return words;
        std::istringstream in(ReadFile(plugin + ".result"));
        for (std::string word; in >> word;) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) words[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
        }
        return words;
    }
    // The lines of "<plugin>.calls" that are `line`.
    static size_t Calls(const std::string& plugin, const std::string& line) {
        std::istringstream in(ReadFile(plugin + ".calls"));
        size_t n = 0;
        for (std::string got; std::getline(in, got);) n += got == line ? 1 : 0;
        return n;
    }
    // Entries of `daemon` whose text holds `part`.
    size_t CountLogged(pid_t daemon, const std::string& part) {
        size_t n = 0;
        for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) n += e.text.find(part) != std::string::npos;
        return n;
    }
    std::optional<SyslogEntry> LoggedWith(pid_t daemon, const std::string& part) {
        return m_sink->WaitFor(
            [&](const SyslogEntry& e) { return e.pid == daemon && e.text.find(part) != std::string::npos; });
    }
};

// The handler runs inside the sender's FlatPluginEvent (often with the
// queue's lock held): it is refused, and the service goes on and stops.
TEST_F(OverTime, SignalHandlerThatReentersFlatPluginEventIsRefusedAndTheServiceStops) {
    const std::string plugin = add("reenter.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    // A hundred calls from the handler inside a call were refused.
    ASSERT_TRUE(WaitForText(plugin + ".reentered", "100", 60s)) << "the service no longer serves the sender";
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    EXPECT_TRUE(LoggedWith(daemon, "PE_REENTERED ")) << "the statistics do not count the refusals";
    StopWith(daemon, SIGTERM);
    const auto result = Result(plugin);
    ASSERT_FALSE(result.empty()) << "no Close";
    EXPECT_GE(result.at("reentered"), 100);
    EXPECT_EQ(result.at("handlerOther"), 0);
    EXPECT_EQ(result.at("senderOther"), 0);
}

// Before, each child got PE_OK for an event nobody delivered, and one in
// two hundred hung on a lock it inherited locked.
TEST_F(OverTime, ChildrenForkedByAPluginAreRefusedAtOnce) {
    const std::string plugin = add("fork.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const auto result = Result(plugin, 120s);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.at("forked"), result.at("children"));
    EXPECT_EQ(result.at("hung"), 0);
    EXPECT_EQ(result.at("ok"), 0);
    StopWith(daemon, SIGTERM);
}

// One plugin's Reads never return: it gets no more than its bound of call
// threads, its further Reads are refused and counted with one warning, and
// every other plugin's Reads still run.
TEST_F(OverTime, ReadsThatNeverReturnTakeOnlyTheirPluginsCallThreads) {
    const std::string busy = add("busyread.so");
    const std::string reader = add("reader.so");
    const std::string requester = add("requester.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const auto result = Result(requester, 60s);
    ASSERT_FALSE(result.empty());
    // The plugin's start-up Read, while it has not returned, counts too.
    // An admitted Read writes its line when its thread gets to run, which
    // on a loaded machine may be after the requester's result.
    vrv::pollUntil(vrv::deadlineIn(20s), 10,
                   [&] { return Calls(busy, "Read") >= size_t{PE_MAX_CALLS_PER_PLUGIN - 1}; });
    const long long taken = static_cast<long long>(Calls(busy, "Read"));
    EXPECT_LE(taken, PE_MAX_CALLS_PER_PLUGIN);
    EXPECT_GE(taken, PE_MAX_CALLS_PER_PLUGIN - 1);
    EXPECT_EQ(result.at("firstOk") + result.at("firstBusy"), 1000);
    EXPECT_EQ(result.at("firstOther"), 0);
    // Requests that both take: the reader's Read runs, the sender learns of
    // the other.
    EXPECT_GE(result.at("bothBusy"), 99);
    EXPECT_EQ(result.at("bothOther"), 0);
    EXPECT_EQ(result.at("readerOk"), 100);
    EXPECT_EQ(result.at("readerOther"), 0);
    EXPECT_EQ(Calls(reader, "Read"), 200u);

    const std::string warning = "plugin busyread.so has " + std::to_string(PE_MAX_CALLS_PER_PLUGIN) +
                                " calls running that have not returned; its further Reads are refused with "
                                "PE_PLUGIN_BUSY until some return";
    const auto warned = Logged(warning, daemon);
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->priority, LOG_WARNING);
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    const auto counted = m_sink->WaitFor([&](const SyslogEntry& e) {
        return e.pid == daemon && e.text.rfind("statistics: up ", 0) == 0 &&
               e.text.find("PE_PLUGIN_BUSY ") != std::string::npos;
    });
    ASSERT_TRUE(counted);
    const long long refused = std::stoll(counted->text.substr(counted->text.find("PE_PLUGIN_BUSY ") + 15));
    EXPECT_GE(refused, 1100 - PE_MAX_CALLS_PER_PLUGIN);
    EXPECT_LE(refused, 1100 - PE_MAX_CALLS_PER_PLUGIN + 1);
    // A second episode only when the start-up Read returned in the middle.
    EXPECT_EQ(CountLogged(daemon, warning), 1 + CountLogged(daemon, "plugin busyread.so takes Reads again; "))
        << "one warning per episode";
    StopWith(daemon, SIGTERM);
}

// The receiver keeps the first reply's buffer for ever; the second reply
// waits at the gate inside FlatPluginEvent until its request is cancelled,
// and then gets what any reply after a cancel gets.
TEST_F(OverTime, CancelReleasesTheReplyWaitingAtAGateThatNeverOpens) {
    const std::string plugin = add("gate.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const auto result = Result(plugin);
    ASSERT_FALSE(result.empty()) << "the second reply still waits after the cancel";
    EXPECT_EQ(result.at("first"), PE_OK);
    EXPECT_EQ(result.at("second"), PE_NO_WAITER);
    EXPECT_EQ(Calls(plugin, "request=0"), 1u);
    EXPECT_EQ(Calls(plugin, "cancel=0"), 1u);
    EXPECT_TRUE(kit::running(daemon));
    StopWith(daemon, SIGTERM);
}

// The stop gives the event handler thread up inside the Write: what the
// call may still read stays allocated (ThreadSanitizer saw the batch freed
// under it), and every other plugin is closed and unloaded.
TEST_F(OverTime, WriteThatNeverReturnsIsGivenUpAtStop) {
    const std::string stuck = add("writehang.so");
    const std::string other = add("other.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(WaitForText(stuck + ".calls", "Write\n"));
    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(LoggedWith(daemon, "plugin writehang.so has not returned from Write or IOCTL for "));
    for (const std::string& plugin : {stuck, other}) {
        EXPECT_EQ(Calls(plugin, "Close"), 1u) << plugin;
        EXPECT_EQ(Calls(plugin, "Unload"), 1u) << plugin;
    }
    EXPECT_FALSE(FileExists(m_pidFile));
}

// A plugin set SIGTERM and SIGINT to SIG_IGN and SIGHUP and SIGUSR1 to a
// handler of its own: before, only SIGQUIT still stopped the service.
TEST_F(OverTime, SignalsThatAPluginTookAreRestoredWithOneWarningEach) {
    const std::string plugin = add("signals.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_FALSE(Result(plugin).empty());
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        const auto warned = LoggedWith(daemon, "The handling of signal " + std::to_string(sig) + " (");
        ASSERT_TRUE(warned) << sig;
        EXPECT_EQ(warned->priority, LOG_WARNING);
    }
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    EXPECT_TRUE(Logged("Received signal 1, reading the settings again", daemon));
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    EXPECT_TRUE(Logged("Received signal 10, writing the statistics", daemon));
    StopWith(daemon, SIGTERM);
    EXPECT_EQ(CountLogged(daemon, "The handling of signal "), 4u);
}

// A Close or an Unload that never returns, in the plugin closed second of
// three (close order: other-3, then the hanging one, then other-1).
struct HangAtStop {
    const char* plugin;
    const char* call;
    std::vector<std::string> order;  // stop.order once the service has ended
};
void PrintTo(const HangAtStop& c, std::ostream* os) { *os << c.call; }

class StopHeldByAPlugin : public OverTime, public ::testing::WithParamInterface<HangAtStop> {};

// The longest a stop takes with one such call: the call's bound (3 s, as a
// Write gets at stop), the wait for call threads after Close (3 s) and the
// bound on the exit handlers (5 s), beside a stop that otherwise waits for
// nothing.
constexpr auto kStopWithOneHangBound = 14s;

// The stop gives the call up after its bound with a warning that names the
// plugin and the call, and goes on with the other plugins in order; the
// service removes its PID file, logs "Done" and exits 0. A hang at stop
// costs the plugin nothing at the next start.
TEST_P(StopHeldByAPlugin, TheCallIsGivenUpAndTheOthersAreClosedAndUnloadedInOrder) {
    const HangAtStop& c = GetParam();
    add("other-3.so");
    add(c.plugin);
    add("other-1.so");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(FileExists(m_pidFile));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(daemon, kStopWithOneHangBound), 0) << "the stop waits for the plugin";
    EXPECT_TRUE(LoggedWith(daemon, "Received signal 15, Exiting..."));
    const std::string name = std::string(c.plugin);
    const auto warned = LoggedWith(daemon, "plugin " + name + " has not returned from " + c.call + " for ");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->priority, LOG_WARNING);
    EXPECT_TRUE(LoggedWith(daemon, "Done"));
    std::vector<std::string> order;
    std::istringstream in(ReadFile(plugins() + "/stop.order"));
    for (std::string line; std::getline(in, line);) order.push_back(line);
    EXPECT_EQ(order, c.order);
    EXPECT_FALSE(FileExists(m_pidFile));

    // Not kept out: it served while it ran, and the stop went on without it.
    const pid_t launcher = Run({"-p", m_pidFile}, "again.txt");
    ASSERT_EQ(m_procs.WaitExit(launcher), 0) << ReadFile(m_dir / "again.txt");
    const auto started = m_sink->WaitFor(
        [&](const SyslogEntry& e) { return e.pid != daemon && e.text == "Successfully started"; });
    ASSERT_TRUE(started);
    const pid_t again = started->pid;
    m_procs.Adopt(again);
    EXPECT_TRUE(LoggedWith(again, "plugin " + name + ": ID "));
    EXPECT_EQ(CountLogged(again, "not loaded"), 0u);
    kill(again, SIGKILL);
    EXPECT_EQ(m_procs.WaitExit(again), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StopHeldByAPlugin,
    ::testing::Values(HangAtStop{"closehang-2.so",
                                 "Close",
                                 {"other-3.so Close", "closehang-2.so Close", "other-1.so Close",
                                  "other-3.so Unload", "other-1.so Unload"}},
                      HangAtStop{"unloadhang-2.so",
                                 "Unload",
                                 {"other-3.so Close", "unloadhang-2.so Close", "other-1.so Close",
                                  "other-3.so Unload", "unloadhang-2.so Unload", "other-1.so Unload"}}),
    [](const ::testing::TestParamInfo<HangAtStop>& info) { return std::string(info.param.call); });

}  // namespace
