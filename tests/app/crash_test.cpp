// SPDX-License-Identifier: MIT
// Plugins that crash, hang or end the process, against the real service:
// the line that blames the plugin, the status that still says how the
// process ended, the crash record and the quarantine at the next start,
// what ends a quarantine, and the launcher that hears of a death at once.
// The policy itself is checked on its own, with the times given.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "crash_record.h"
#include "service_test.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CrashTest : public ServiceTest {
  protected:
    std::string Plugins() const { return m_dir / "bin/plugins"; }
    std::string Record() const { return m_dir / "bin/crashes.txt"; }

    // A copy of the crash plugin as `name`, told how to behave. A new copy
    // is a new file (another inode and modification time).
    void AddPlugin(const std::string& name, unsigned id, const std::string& how) {
        const std::string path = Plugins() + "/" + name;
        std::filesystem::remove(path);
        std::filesystem::copy_file(VRV_CRASH_PLUGIN, path);
        SetHow(name, id, how);
    }
    void SetHow(const std::string& name, unsigned id, const std::string& how) {
        std::ofstream(Plugins() + "/" + name + ".how", std::ios::trunc)
            << std::hex << id << " " << how << "\n";
    }
    std::string Notes(const std::string& name) const { return Plugins() + "/" + name + ".out"; }

    // The service in the foreground, logging to `output`.
    pid_t Foreground(const std::string& output, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--foreground", "-p", m_pidFile};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args, output);
    }
    // A run that ends by itself; its exit status (128 + N when killed).
    int RunToItsEnd(const std::string& output) {
        const auto status = m_procs.WaitExit(Foreground(output));
        EXPECT_TRUE(status) << "the service did not end: " << ReadFile(m_dir / output);
        return status.value_or(-1);
    }
    // A run that starts, and stops with status 0 on SIGTERM; its log.
    std::string RunAndStop(const std::string& output, std::vector<std::string> extra = {}) {
        const pid_t pid = Foreground(output, extra);
        EXPECT_TRUE(WaitForText(m_dir / output, "Successfully started")) << ReadFile(m_dir / output);
        kill(pid, SIGTERM);
        EXPECT_EQ(m_procs.WaitExit(pid), 0) << ReadFile(m_dir / output);
        return ReadFile(m_dir / output);
    }
};

// --- A plugin that crashes: blamed, and kept out at the next start --------

struct CrashCase {
    const char* how;
    int signal;
    const char* blame;   // the handler's line
    const char* reason;  // the next start's
};

class CrashLoop : public CrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashLoop, EndsByItsSignalNamesThePluginAndTheNextStartRunsWithoutIt) {
    const CrashCase& c = GetParam();
    AddPlugin("good.so", 0x100, "ok");
    AddPlugin("bad.so", 0x200, c.how);

    EXPECT_EQ(RunToItsEnd("first.txt"), 128 + c.signal);
    const std::string first = ReadFile(m_dir / "first.txt");
    EXPECT_TRUE(Contains(first, c.blame)) << first;
    EXPECT_TRUE(Contains(ReadFile(Record()), "crash ")) << ReadFile(Record());

    const std::string second = RunAndStop("second.txt");
    EXPECT_TRUE(Contains(second, std::string("plugin bad.so not loaded: ") + c.reason + " at ")) << second;
    EXPECT_TRUE(Contains(second, "; replace the file or remove " + Canonical(m_dir / "bin") + "/crashes.txt"))
        << second;
    EXPECT_TRUE(Contains(second, "plugin good.so: ID 0x00000100")) << second;
    EXPECT_TRUE(Contains(second, "quarantined, not loaded: bad.so")) << second;
    EXPECT_FALSE(Contains(ReadFile(Notes("bad.so")), "load\nload"))
        << "the quarantined plugin was loaded again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashLoop,
    ::testing::Values(
        CrashCase{"load", SIGSEGV, "plugin bad.so (ID 0x00000000) crashed the service: SIGSEGV in Load",
                  "it crashed the service (SIGSEGV in Load)"},
        CrashCase{"open", SIGSEGV, "plugin bad.so (ID 0x00000200) crashed the service: SIGSEGV in Open",
                  "it crashed the service (SIGSEGV in Open)"},
        CrashCase{"write", SIGSEGV, "plugin bad.so (ID 0x00000200) crashed the service: SIGSEGV in Write",
                  "it crashed the service (SIGSEGV in Write)"},
        CrashCase{"read", SIGSEGV, "plugin bad.so (ID 0x00000200) crashed the service: SIGSEGV in Read",
                  "it crashed the service (SIGSEGV in Read)"},
        CrashCase{"thread", SIGSEGV,
                  "plugin bad.so (ID 0x00000200) crashed the service: SIGSEGV on its own thread",
                  "it crashed the service (SIGSEGV on its own thread)"},
        CrashCase{"abort-open", SIGABRT, "plugin bad.so (ID 0x00000200) crashed the service: SIGABRT in Open",
                  "it crashed the service (SIGABRT in Open)"}),
    [](const auto& info) {
        std::string name = info.param.how;
        std::erase(name, '-');
        return name;
    });

// --- What ends a quarantine, and what never starts one ----------------------

TEST_F(CrashTest, QuarantinedFileReplacedByARebuiltOneIsLoadedAgain) {
    AddPlugin("bad.so", 0x200, "open");
    EXPECT_EQ(RunToItsEnd("crash.txt"), 128 + SIGSEGV);
    EXPECT_TRUE(Contains(RunAndStop("out.txt"), "plugin bad.so not loaded"));

    AddPlugin("bad.so", 0x200, "ok");  // the update
    const std::string log = RunAndStop("updated.txt");
    EXPECT_FALSE(Contains(log, "not loaded")) << log;
    EXPECT_TRUE(Contains(log, "plugin bad.so: ID 0x00000200")) << log;
}

TEST_F(CrashTest, ClearCrashesOptionAndARemovedRecordLiftTheQuarantine) {
    AddPlugin("bad.so", 0x200, "open");
    EXPECT_EQ(RunToItsEnd("crash.txt"), 128 + SIGSEGV);
    SetHow("bad.so", 0x200, "ok");  // the file itself is unchanged

    const std::string cleared = RunAndStop("cleared.txt", {"--clear-crashes"});
    EXPECT_TRUE(Contains(cleared, "removed (--clear-crashes)")) << cleared;
    EXPECT_TRUE(Contains(cleared, "plugin bad.so: ID 0x00000200")) << cleared;

    SetHow("bad.so", 0x200, "open");
    EXPECT_EQ(RunToItsEnd("again.txt"), 128 + SIGSEGV);
    ASSERT_TRUE(std::filesystem::remove(Record()));
    SetHow("bad.so", 0x200, "ok");
    const std::string removed = RunAndStop("removed.txt");
    EXPECT_TRUE(Contains(removed, "plugin bad.so: ID 0x00000200")) << removed;
}

TEST_F(CrashTest, CleanStopsAndAnOutsideSigsegvQuarantineNothing) {
    AddPlugin("good.so", 0x100, "ok");
    for (int run = 0; run < 3; ++run) {
        const std::string log = RunAndStop("clean" + std::to_string(run) + ".txt");
        EXPECT_FALSE(Contains(log, "not loaded")) << log;
    }
    const pid_t pid = Foreground("outside.txt");
    ASSERT_TRUE(WaitForText(m_dir / "outside.txt", "Successfully started"));
    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    EXPECT_EQ(m_procs.WaitExit(pid), 128 + SIGSEGV);
    const std::string outside = ReadFile(m_dir / "outside.txt");
    EXPECT_TRUE(Contains(outside, "the service received SIGSEGV from process " + std::to_string(getpid()) +
                                      "; no plugin is blamed"))
        << outside;

    const std::string after = RunAndStop("after.txt");
    EXPECT_FALSE(Contains(after, "not loaded")) << after;
    EXPECT_TRUE(Contains(after, "plugin good.so: ID 0x00000100")) << after;
    EXPECT_FALSE(Contains(ReadFile(Record()), "\ncrash ")) << ReadFile(Record());
}

// A record cut short, or garbage: a warning, and a start like any other.
TEST_F(CrashTest, DamagedRecordIsAWarningAndTheStartGoesOn) {
    AddPlugin("good.so", 0x100, "ok");
    const std::string garbage =
        "\x7f"
        "ELF\x01\x02 not a record at all\n\x00\xff";
    std::ofstream(Record(), std::ios::binary) << garbage;
    const std::string log = RunAndStop("garbage.txt");
    EXPECT_TRUE(Contains(log, "crashes.txt is damaged (not a crash record); it is ignored and replaced"))
        << log;
    EXPECT_TRUE(Contains(log, "plugin good.so: ID 0x00000100")) << log;

    // Cut in the middle of the mark of the Open that crashed (the last
    // mark, before the crash line), as a power cut may leave it.
    AddPlugin("bad.so", 0x200, "open");
    EXPECT_EQ(RunToItsEnd("crash.txt"), 128 + SIGSEGV);
    const std::string record = ReadFile(Record());
    const size_t cut = record.rfind("\nmark ");
    ASSERT_NE(cut, std::string::npos) << record;
    std::ofstream(Record(), std::ios::trunc) << record.substr(0, cut + 20);
    SetHow("bad.so", 0x200, "ok");
    const std::string cutLog = RunAndStop("cut.txt");
    EXPECT_TRUE(Contains(cutLog, "crashes.txt is damaged (1 unreadable lines); those lines are ignored"))
        << cutLog;
    EXPECT_TRUE(Contains(cutLog, "plugin bad.so: ID 0x00000200")) << cutLog;
}

// --- Calls that never return -----------------------------------------------

// A watchdog's SIGKILL while Open hangs: the mark of the call stays in the
// record, and the next start keeps the plugin out.
TEST_F(CrashTest, OpenThatNeverReturnsKilledIsKeptOutAtTheNextStart) {
    AddPlugin("good.so", 0x100, "ok");
    AddPlugin("stuck.so", 0x300, "hang-open");
    const pid_t pid = Foreground("hang.txt");
    ASSERT_TRUE(WaitForText(Notes("stuck.so"), "open"));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(m_procs.WaitExit(pid), 128 + SIGKILL);

    const std::string log = RunAndStop("next.txt");
    EXPECT_TRUE(Contains(log, "plugin stuck.so not loaded: it did not return from Open at ")) << log;
    EXPECT_TRUE(Contains(log, "plugin good.so: ID 0x00000100")) << log;
}

// SIGTERM while a Load hangs: logged with the plugin once it has taken
// long, the service ends within a bound, its PID file is removed, and the
// plugin is kept out at the next start.
TEST_F(CrashTest, SigtermWhileALoadHangsEndsTheServiceAndNamesThePlugin) {
    AddPlugin("stuck.so", 0x300, "hang-load");
    const pid_t pid = Foreground("hang.txt");
    ASSERT_TRUE(WaitForText(m_dir / "hang.txt", "plugin stuck.so: Load has not returned for 5 s"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(pid, 5s), 128 + SIGTERM);
    const std::string log = ReadFile(m_dir / "hang.txt");
    EXPECT_TRUE(Contains(log, "plugin stuck.so: Load has not returned for ")) << log;
    EXPECT_TRUE(Contains(log, "the service ends inside it")) << log;
    EXPECT_FALSE(FileExists(m_pidFile));

    SetHow("stuck.so", 0x300, "ok");
    const std::string next = RunAndStop("next.txt");
    EXPECT_TRUE(Contains(next, "plugin stuck.so not loaded: it did not return from Load at ")) << next;
}

// --- exit() from a plugin ----------------------------------------------------

TEST_F(CrashTest, ExitCalledByAPluginIsLoggedAndEndsWithAFailureStatus) {
    AddPlugin("leaver.so", 0x400, "exit-write");
    EXPECT_EQ(RunToItsEnd("write.txt"), 70);
    const std::string write = ReadFile(m_dir / "write.txt");
    EXPECT_TRUE(Contains(write,
                         "exit(0) was called by plugin leaver.so (ID 0x00000400) in Write, not by the "
                         "service: it ends with status 70"))
        << write;
    EXPECT_TRUE(FileExists(m_pidFile)) << "no Close ran, so the PID file is the one left";

    SetHow("leaver.so", 0x400, "exit-thread");
    EXPECT_EQ(RunToItsEnd("thread.txt"), 70);
    const std::string thread = ReadFile(m_dir / "thread.txt");
    EXPECT_TRUE(Contains(thread, "exit(0) was called on a thread outside the service's own stop")) << thread;
}

// --- The daemon and its launcher ----------------------------------------------

// A crash in Open under the launcher: the launcher hears of it at once and
// names the signal; syslog has the blame; the next launch starts.
TEST_F(CrashTest, LauncherReportsTheDaemonsDeathByItsSignalAndSyslogNamesThePlugin) {
    SKIP_DAEMON_UNDER_EMULATION();
    AddPlugin("good.so", 0x100, "ok");
    AddPlugin("bad.so", 0x200, "open");
    const pid_t launcher = Run({"-p", m_pidFile}, "launcher.txt");
    EXPECT_EQ(m_procs.WaitExit(launcher, 10s), 128 + SIGSEGV);
    const std::string said = ReadFile(m_dir / "launcher.txt");
    EXPECT_TRUE(Contains(said, "The service died during start-up, killed by signal 11")) << said;
    const auto blame = Logged("plugin bad.so (ID 0x00000200) crashed the service: SIGSEGV in Open");
    ASSERT_TRUE(blame);
    EXPECT_EQ(blame->priority, LOG_CRIT);
    EXPECT_EQ(blame->facility, LOG_DAEMON >> 3);
    EXPECT_EQ(blame->ident, "vurevevuvo");

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    EXPECT_TRUE(Logged("quarantined, not loaded: bad.so", daemon));
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    EXPECT_TRUE(m_sink->WaitFor([&](const SyslogEntry& e) {
        return e.pid == daemon && Contains(e.text,
                                           "statistics: plugin bad.so not loaded: it crashed the service "
                                           "(SIGSEGV in Open) (quarantined)");
    }));
    StopWith(daemon, SIGTERM);
}

// --- The policy, with the times given ----------------------------------------

using vrv::guard::LineKind;
using vrv::guard::RecordLine;

RecordLine Line(LineKind kind, int64_t at, int64_t up, uint32_t entry, int signal = 11,
                const std::string& boot = "b1", int64_t size = 1000) {
    RecordLine line;
    line.kind = kind;
    line.bootTime = at;
    line.wallTime = 1700000000 + at;
    line.serviceUp = up;
    line.boot = boot;
    line.signal = signal;
    line.entry = entry;
    line.id = 0x200;
    line.identity = {1, 2, size, 3};
    line.file = "p.so";
    return line;
}

struct PolicyCase {
    const char* name;
    std::vector<RecordLine> lines;
    int64_t now;
    bool quarantined;
};

class QuarantinePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(QuarantinePolicy, DecidesAsDocumented) {
    const PolicyCase& c = GetParam();
    const vrv::guard::Decision decision = vrv::guard::decide(c.lines, c.now, 1700000000 + c.now, "b1");
    EXPECT_EQ(!decision.quarantined.empty(), c.quarantined);
    // What was decided is decided again from the record written.
    const auto parsed = vrv::guard::parseRecord(vrv::guard::recordText(decision.kept));
    EXPECT_EQ(parsed.damagedLines, 0u);
    EXPECT_EQ(!vrv::guard::decide(parsed.lines, c.now, 1700000000 + c.now, "b1").quarantined.empty(),
              c.quarantined);
}

constexpr uint32_t kLoad = 0, kOpen = 2, kWrite = 5;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuarantinePolicy,
    ::testing::Values(
        PolicyCase{"CrashInOpen", {Line(LineKind::Crash, 100, 1, kOpen)}, 110, true},
        PolicyCase{"CrashSoonAfterStart", {Line(LineKind::Crash, 100, 30, kWrite)}, 110, true},
        PolicyCase{"OneCrashAfterAnHourOfRunning", {Line(LineKind::Crash, 5000, 3600, kWrite)}, 5010, false},
        PolicyCase{"TwoCrashesWithinTenMinutes",
                   {Line(LineKind::Crash, 5000, 3600, kWrite), Line(LineKind::Crash, 5500, 400, kWrite)},
                   5510,
                   true},
        PolicyCase{"TwoCrashesFarApart",
                   {Line(LineKind::Crash, 5000, 3600, kWrite), Line(LineKind::Crash, 6000, 900, kWrite)},
                   6010,
                   false},
        PolicyCase{"QuarantineOverAfterAnHour", {Line(LineKind::Crash, 100, 1, kOpen)}, 100 + 3600, false},
        PolicyCase{"CrashAgainAfterTheQuarantineEnded",
                   {Line(LineKind::Crash, 100, 1, kOpen), Line(LineKind::Quarantined, 110, 0, kOpen),
                    Line(LineKind::Crash, 9000, 3600, kWrite)},
                   9010,
                   true},
        PolicyCase{"AnotherBoot", {Line(LineKind::Crash, 100, 1, kOpen, 11, "b0")}, 110, false},
        PolicyCase{"MarkLeftOpen", {Line(LineKind::Mark, 100, 1, kLoad, 0)}, 110, true},
        PolicyCase{"MarkThatReturned",
                   {Line(LineKind::Mark, 100, 1, kOpen, 0), Line(LineKind::Unmark, 101, 2, kOpen, 0)},
                   110,
                   false},
        PolicyCase{"CrashesOfTwoVersionsOfTheFile",
                   {Line(LineKind::Crash, 5000, 3600, kWrite, 11, "b1", 1000),
                    Line(LineKind::Crash, 5100, 3600, kWrite, 11, "b1", 2000)},
                   5110,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- systemd's notify socket and watchdog ---------------------------------

namespace {

// A datagram socket where systemd's would be, read by the test.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { close(m_fd); }
    bool bound() const { return m_bound; }
    // The next message, or "" when none came within `timeout`.
    std::string Next(std::chrono::milliseconds timeout) {
        pollfd watched{m_fd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return "";
        char text[512];
        const ssize_t got = recv(m_fd, text, sizeof text, 0);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }
    // Waits for a message that begins with `state`.
    bool WaitFor(const std::string& state, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
            if (Next(100ms).starts_with(state)) return true;
        return false;
    }

  private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

}  // namespace

// READY once started (with the main PID), WATCHDOG while healthy, STOPPING
// at the stop; no WATCHDOG while a Write hangs, whose plugin the next start
// (after the watchdog's SIGABRT) keeps out.
TEST_F(CrashTest, NotifiesSystemdAndStopsPingingWhileAWriteHangs) {
    NotifySocket systemd(m_dir / "notify");
    ASSERT_TRUE(systemd.bound());
    setenv("NOTIFY_SOCKET", (m_dir / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "1000000", 1);
    AddPlugin("good.so", 0x100, "ok");

    const pid_t healthy = Foreground("healthy.txt");
    EXPECT_TRUE(systemd.WaitFor("READY=1\nMAINPID=" + std::to_string(healthy)));
    EXPECT_TRUE(systemd.WaitFor("WATCHDOG=1"));
    EXPECT_TRUE(systemd.WaitFor("WATCHDOG=1"));
    kill(healthy, SIGTERM);
    EXPECT_TRUE(systemd.WaitFor("STOPPING=1"));
    EXPECT_EQ(m_procs.WaitExit(healthy), 0);

    AddPlugin("stuck.so", 0x300, "hang-write");
    const pid_t stuck = Foreground("stuck.txt");
    EXPECT_TRUE(systemd.WaitFor("READY=1"));
    // The Write has run for half the period: marked, and no more pings.
    const auto marked = std::chrono::steady_clock::now() + 10s;
    while (!Contains(ReadFile(Record()), " 0 5 768 ") && std::chrono::steady_clock::now() < marked)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Contains(ReadFile(Record()), " 0 5 768 ")) << ReadFile(Record());
    while (!systemd.Next(0ms).empty()) {
    }
    // Three ping periods (a quarter of the watchdog's each) without one.
    for (std::string message = systemd.Next(750ms); !message.empty(); message = systemd.Next(750ms))
        EXPECT_NE(message, "WATCHDOG=1");
    unsetenv("WATCHDOG_USEC");
    unsetenv("NOTIFY_SOCKET");
    kill(stuck, SIGABRT);  // what systemd sends when the watchdog runs out
    EXPECT_EQ(m_procs.WaitExit(stuck), 128 + SIGABRT);

    SetHow("stuck.so", 0x300, "ok");
    const std::string next = RunAndStop("next.txt");
    EXPECT_TRUE(Contains(next, "plugin stuck.so not loaded: it did not return from Write at ")) << next;
    EXPECT_TRUE(Contains(next, "plugin good.so: ID 0x00000100")) << next;
}
