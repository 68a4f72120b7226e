// SPDX-License-Identifier: MIT
// What the running service says of itself, read as an operator reads it:
// the statistics a SIGUSR1 writes to the system log, the warning about a
// plugin call that does not return, and the trace of --verbose.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "recorder_log.h"
#include "service_test.h"

namespace {

using kit::RecorderEvent;

// IDs of the recorder copies.
constexpr uint32_t kSender = 0x10;
constexpr uint32_t kListener = 0x20;

// What the sender sends: events the listener takes (PE_SELECT_3, class 0x4),
// a video event without a start mark, an event and a request that no plugin
// takes.
RecorderEvent Taken(int n) {
    return {.flags = PE_SELECT_3, .eventClass = 0x4, .data = "frame" + std::to_string(n)};
}
const RecorderEvent kVideoWithoutMark{
    .flags = PE_SELECT_1, .eventClass = PE_VIDEO_CLASS, .mark = 0, .data = "video"};
const RecorderEvent kUntaken{.flags = PE_SELECT_2, .eventClass = 0x8, .data = "nobody"};
const RecorderEvent kUnreadRequest{.flags = PE_SELECT_2, .eventClass = 0x8, .data = "query", .source = 0};
// The listener: Writes of class 0x4 on PE_SELECT_3.
constexpr std::array<uint32_t, PE_SERVICE_MASKS> kListenerServices = {0, 0, 0x4};

class ServiceReportTest : public ServiceTest {
  protected:
    std::string Plugins() const { return m_dir / "bin/plugins"; }
    // Memory throttling off: no message of the memory state joins the
    // events counted.
    void WithoutThrottling() {
        std::ofstream(m_dir / "bin/core.xml") << "<Kolt><Memory Throttling=\"0\"/></Kolt>";
    }

    // The first line from `pid` that matches `pattern` in full.
    std::optional<SyslogEntry> LoggedMatching(const std::string& pattern, pid_t pid,
                                              std::chrono::milliseconds timeout = 20s) {
        const std::regex re(pattern);
        return m_sink->WaitFor(
            [&](const SyslogEntry& e) { return e.pid == pid && std::regex_match(e.text, re); }, timeout);
    }
    // Everything `pid` logged, for a failure's message.
    std::string Dump(pid_t pid) {
        std::string all;
        for (const SyslogEntry& e : m_sink->EntriesFrom(pid)) all += e.text + "\n";
        return all;
    }
    // Asks for the statistics (SIGUSR1) until a report has, for each of
    // `patterns`, a line that matches it in full, each report waited for to
    // its last line, and returns
    // that report's lines; none when no report did within `timeout`. What a
    // plugin records inside its call is not yet counted: the counts a test
    // expects are the condition it waits for.
    std::vector<SyslogEntry> ReportShowing(pid_t pid, const std::vector<std::string>& patterns,
                                           std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (size_t asked = 1; std::chrono::steady_clock::now() < deadline; ++asked) {
            if (kill(pid, SIGUSR1) != 0) return {};
            std::vector<SyslogEntry> report;
            m_sink->WaitUntil(
                [&](const std::vector<SyslogEntry>& entries) {
                    // The lines after the asked-th "writing the statistics",
                    // up to the one of the call threads, which ends a report.
                    size_t seen = 0;
                    report.clear();
                    for (const SyslogEntry& e : entries) {
                        if (e.pid != pid) continue;
                        if (e.text == "Received signal 10, writing the statistics") {
                            ++seen;
                        } else if (seen == asked && e.text.starts_with("statistics: ")) {
                            report.push_back(e);
                            if (e.text.starts_with("statistics: call threads ")) return true;
                        }
                    }
                    return false;
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now()));
            const auto shown = [&](const std::string& pattern) { return Line(report, pattern).has_value(); };
            if (!report.empty() && report.back().text.starts_with("statistics: call threads ") &&
                std::all_of(patterns.begin(), patterns.end(), shown))
                return report;
        }
        return {};
    }
    // The line of `report` that matches `pattern` in full.
    static std::optional<SyslogEntry> Line(const std::vector<SyslogEntry>& report,
                                           const std::string& pattern) {
        const std::regex re(pattern);
        for (const SyslogEntry& e : report)
            if (std::regex_match(e.text, re)) return e;
        return std::nullopt;
    }
    static long long Number(const std::string& text, const std::string& pattern) {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(pattern))) return -1;
        return std::stoll(m[1].str());
    }
};

// --- SIGUSR1: the statistics --------------------------------------------

// Three events delivered to a listener that keeps them, one video event
// refused for want of a start mark, one event no plugin takes: the report
// counts each, names the listener with its deliveries, and the daemon runs
// on.
TEST_F(ServiceReportTest, SigusrOneWritesTheStatisticsToTheLog) {
    SKIP_DAEMON_UNDER_EMULATION();
    kit::installRecorder(
        Plugins(), "sender.so",
        {.id = kSender, .atOpen = {.events = {Taken(0), Taken(1), Taken(2), kVideoWithoutMark, kUntaken}}});
    kit::installRecorder(
        Plugins(), "listener.so",
        {.id = kListener, .services = kListenerServices, .acceptsWrite = true, .keepWrites = true});

    WithoutThrottling();
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);

    // The sender's four events taken, and the core's status and settings
    // documents; the video event refused. Once all six are delivered,
    // everything else the report says of them is settled too; the settings
    // read at the start turn throttling off just after their document.
    const std::string heapLine =
        "statistics: heap in use [0-9]+ of limit 199229440 bytes; memory throttling off, video not throttled";
    const auto report =
        ReportShowing(daemon, {"statistics: up [0-9]+ s; events taken 6, delivered 6 \\(7 plugin "
                               "calls\\), matched no plugin 1, refused 1 \\(PE_NOT_ADMITTED 1\\)",
                               heapLine});
    ASSERT_FALSE(report.empty()) << Dump(daemon);
    EXPECT_EQ(report.front().priority, LOG_INFO) << report.front().text;

    const auto queue = Line(report,
                            "statistics: queue 0 events, 0 bytes now; peak [0-9]+ events, [0-9]+ bytes; "
                            "queue bound 199229440 bytes");
    ASSERT_TRUE(queue) << Dump(daemon);
    EXPECT_GE(Number(queue->text, "peak ([0-9]+) events"), 1) << queue->text;
    // The listener keeps each of the three events it was given.
    EXPECT_TRUE(Line(report, "statistics: buffers kept by plugins 3; queued 0 events, 0 bytes"))
        << Dump(daemon);
    const auto heap = Line(report, heapLine);
    ASSERT_TRUE(heap) << Dump(daemon);
    EXPECT_GT(Number(heap->text, "heap in use ([0-9]+)"), 0) << heap->text;
    // The listener's Writes (three events) and IOCTL 2 (the core's two
    // documents); the sender's IOCTL 2 only.
    EXPECT_TRUE(
        Line(report,
             "statistics: plugin listener.so \\(ID 0x00000020\\): 5 deliveries, longest Write or IOCTL "
             "[0-9]+ ms"))
        << Dump(daemon);
    EXPECT_TRUE(Line(report,
                     "statistics: plugin sender.so \\(ID 0x00000010\\): 2 deliveries, longest Write or IOCTL "
                     "[0-9]+ ms"))
        << Dump(daemon);
    EXPECT_TRUE(Line(report, "statistics: call threads [0-9]+ running, [0-9]+ parked")) << Dump(daemon);

    EXPECT_TRUE(kit::running(daemon));
    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
}

// --- A Write that does not return ---------------------------------------

// The listener's first Write takes about seven seconds; the two events sent
// with it and the core's status and settings documents wait. One warning names the plugin, the
// entry point and the count; one line says when the call returned; the
// events behind it are delivered after all.
TEST_F(ServiceReportTest, LongWriteIsWarnedOfOnceAndItsReturnIsLogged) {
    SKIP_DAEMON_UNDER_EMULATION();
    const std::string records = m_dir / "slow.records";
    kit::installRecorder(Plugins(), "sender.so",
                         {.id = kSender, .atOpen = {.events = {Taken(0), Taken(1), Taken(2)}}});
    kit::installRecorder(Plugins(), "slow.so",
                         {.id = kListener,
                          .services = kListenerServices,
                          .acceptsWrite = true,
                          .log = records,
                          .atFirstWrite = {.pause = 7s, .events = {kUntaken}}});

    WithoutThrottling();
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const auto warning = LoggedMatching(
        "plugin slow.so: Write has not returned for [0-9]+ s; 4 events wait behind it, undelivered until it "
        "returns",
        daemon);
    ASSERT_TRUE(warning) << Dump(daemon);
    EXPECT_EQ(warning->priority, LOG_WARNING);
    EXPECT_GE(Number(warning->text, "for ([0-9]+) s"), 5) << warning->text;
    const auto returned = LoggedMatching("plugin slow.so: Write returned after [0-9]+ s", daemon);
    ASSERT_TRUE(returned);
    EXPECT_GE(Number(returned->text, "after ([0-9]+) s"), 5) << returned->text;
    ASSERT_TRUE(WaitForText(records, "frame2"));

    // Once per call: the later Writes are quick, and no second warning came.
    const auto report = ReportShowing(
        daemon, {"statistics: plugin slow.so \\(ID 0x00000020\\): [0-9]+ deliveries, longest Write or IOCTL "
                 "([5-9][0-9]{3}|[0-9]{5,}) ms"});
    ASSERT_FALSE(report.empty()) << Dump(daemon);
    size_t warnings = 0;
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon))
        if (e.text.find("has not returned for") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);
    StopWith(daemon, SIGTERM);
}

// --- --verbose: the trace -----------------------------------------------

struct TraceCase {
    const char* name;
    bool verbose;
};

class VerboseTraceTest : public ServiceReportTest, public ::testing::WithParamInterface<TraceCase> {};

// In the foreground, whose output is the log: with --verbose a refusal names
// its status, sender and class and reason, and the event and request that no
// plugin took are traced; without it, no trace line at all.
TEST_P(VerboseTraceTest, TracesRefusalsAndWhatNoPluginTook) {
    const std::string records = m_dir / "listener.records";
    kit::installRecorder(
        Plugins(), "sender.so",
        {.id = kSender, .atOpen = {.events = {kVideoWithoutMark, kUntaken, kUnreadRequest, Taken(0)}}});
    kit::installRecorder(
        Plugins(), "listener.so",
        {.id = kListener, .services = kListenerServices, .acceptsWrite = true, .log = records});
    std::vector<std::string> args = {"-f", "-p", m_pidFile};
    if (GetParam().verbose) args.push_back("--verbose");
    const pid_t service = Run(args);
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    // Delivered after the untaken event: that one has been dealt with.
    ASSERT_TRUE(WaitForText(records, "frame0"));
    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service), 0);
    const std::string out = ReadFile(m_dir / "out.txt");
    ASSERT_NE(out.find("Done"), std::string::npos) << out;

    const char* const lines[] = {
        "trace: refused PE_NOT_ADMITTED from 0x00000010 (flags 0x00000001, class 0x01000000): video without "
        "a "
        "start mark since the source began or was removed",
        "trace: event from 0x00000010 (flags 0x00000002, class 0x00000008, 6 bytes) matched no plugin: not "
        "delivered",
        "trace: request from 0x00000000 (flags 0x00000002, class 0x00000008, cookie 0) started no Read: no "
        "plugin takes it",
    };
    if (GetParam().verbose) {
        for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    } else {
        EXPECT_EQ(out.find("trace:"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, VerboseTraceTest,
                         ::testing::Values(TraceCase{"Verbose", true}, TraceCase{"Quiet", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
