// SPDX-License-Identifier: MIT
// The command line, as the real executable takes it.
#include <ostream>
#include <string>
#include <vector>

#include "service_test.h"

namespace {

// Runs the service executable once per table row and checks how that command line ends: a forked
// daemon, a process that stays in the foreground, a refusal, or the usage text. The test puts the
// real PID path into the row's arguments, launches the service, then branches on the expected
// outcome. A service that starts is stopped with SIGTERM; a refused or usage run must end by
// itself and leave no PID file, process or syslog entry.
enum class Outcome { Daemon, Foreground, Rejected, Usage };

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // "PID" stands for the PID file's path
    Outcome outcome;
};

const CommandLineCase kCases[] = {
    {"ShortDebugStillForks", {"-d", "-p", "PID"}, Outcome::Daemon},
    {"LongDebugStillForks", {"--debug", "-p", "PID"}, Outcome::Daemon},
    {"ShortPidFile", {"-p", "PID"}, Outcome::Daemon},
    {"LongPidFile", {"--pidfile", "PID"}, Outcome::Daemon},
    {"ShortForeground", {"-f", "-p", "PID"}, Outcome::Foreground},
    {"LongForegroundWithDebug", {"--foreground", "--debug", "--pidfile=PID"}, Outcome::Foreground},
    {"UnknownLongOption", {"--bogus", "-p", "PID"}, Outcome::Rejected},
    {"UnknownShortOption", {"-x", "-p", "PID"}, Outcome::Rejected},
    {"StrayArgument", {"-p", "PID", "extra"}, Outcome::Rejected},
    {"PidFileWithoutPath", {"-p"}, Outcome::Rejected},
    {"Help", {"--help", "-p", "PID"}, Outcome::Usage},
    {"ShortHelp", {"-h"}, Outcome::Usage},
};

// googletest prints a parameter through this operator, so a failure shows the row's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const CommandLineCase& c) { return os << c.name; }

class CommandLineTest : public ServiceTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, HasItsOutcome) {
    // A copy, because GetParam returns a const reference and the placeholders are replaced in
    // place.
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args) {
        if (a == "PID") a = m_pidFile;
        // The joined form is one argument, so the whole-string comparison with "PID" above does
        // not match it.
        if (a == "--pidfile=PID") a = "--pidfile=" + m_pidFile;
    }
    const pid_t launched = Run(args);

    switch (GetParam().outcome) {
        case Outcome::Daemon: {
            // The launched process is only the launcher here: it exits with 0 while the service
            // runs on under the PID read from the file.
            ASSERT_EQ(m_procs.WaitExit(launched), 0) << ReadFile(m_dir / "out.txt");
            const auto daemon = WaitForPidFile(m_pidFile);
            ASSERT_TRUE(daemon) << "no PID file at the given path";
            m_procs.Adopt(*daemon);
            EXPECT_NE(*daemon, launched) << "the service did not fork";
            EXPECT_TRUE(kit::running(*daemon));
            EXPECT_TRUE(Logged("Successfully started", *daemon));
            StopWith(*daemon, SIGTERM);
            break;
        }
        case Outcome::Foreground: {
            const auto pid = WaitForPidFile(m_pidFile);
            ASSERT_TRUE(pid) << ReadFile(m_dir / "out.txt");
            EXPECT_EQ(*pid, launched) << "the service forked";
            // The PID file alone does not show that start-up is complete, so SIGTERM waits for
            // this line.
            ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started"))
                << ReadFile(m_dir / "out.txt");
            EXPECT_TRUE(kit::running(launched));
            ASSERT_EQ(kill(launched, SIGTERM), 0);
            EXPECT_EQ(m_procs.WaitExit(launched), 0);
            break;
        }
        case Outcome::Rejected:
        case Outcome::Usage: {
            const auto exit = m_procs.WaitExit(launched);
            ASSERT_TRUE(exit) << "the service did not end at start-up";
            // Help asked for is a success; anything else the parser
            // refuses is not.
            if (GetParam().outcome == Outcome::Usage)
                EXPECT_EQ(*exit, 0);
            else
                EXPECT_NE(*exit, 0);
            EXPECT_FALSE(FileExists(m_pidFile));
            // The launched process has been waited for above, so a process still listed here would
            // be another one.
            EXPECT_TRUE(m_procs.Unreaped().empty()) << "something was forked";
            ASSERT_TRUE(m_sink->Drain());
            // The message's Entries()[0] is evaluated only when the check fails, and then the list
            // has an entry.
            EXPECT_TRUE(m_sink->Entries().empty())
                << "something logged to syslog: " << m_sink->Entries()[0].raw;
            const std::string output = ReadFile(m_dir / "out.txt");
            if (GetParam().outcome == Outcome::Usage) {
                for (const char* word : {"-d", "--debug", "without effect: the service forks all the same",
                                         "-f", "--foreground", "-p", "--pidfile"})
                    EXPECT_NE(output.find(word), std::string::npos) << "usage lacks " << word << ":\n"
                                                                    << output;
            } else {
                EXPECT_NE(output.find("Usage"), std::string::npos) << output;
            }
            break;
        }
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Options, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
