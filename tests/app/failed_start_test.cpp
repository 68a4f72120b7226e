// A daemon whose core cannot start: no thread can be created (a preloaded
// shim, see refuse_threads.c), so the event handler thread never runs. The
// launcher reports status 3, the core is stopped again (its plugins closed
// and unloaded) and the PID file goes.
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "kit.h"
#include "service_test.h"

namespace {

struct Mode {
    const char* name;
    bool foreground;
};

std::ostream& operator<<(std::ostream& os, const Mode& m) { return os << m.name; }

class FailedStartTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // A kit plugin that records its entry points in a file.
    void InstallWatcher() {
        const std::string plugins = m_dir / "bin/plugins";
        std::filesystem::copy_file(kit::pluginBinary(), plugins + "/watch.so");
        std::ofstream(plugins + "/watch.so.conf") << kit::Config().id(7).log(m_records).text();
    }
    std::string m_records = m_dir / "records.log";
};

TEST_P(FailedStartTest, ReportsThreeAndStopsTheCoreAgain) {
    InstallWatcher();
    Launch launch{"/usr/bin/env",
                  {"env", std::string("LD_PRELOAD=") + VRV_REFUSE_THREADS, m_exe, "-p", m_pidFile},
                  m_dir.path(),
                  std::nullopt,
                  m_dir / "out.txt"};
    if (GetParam().foreground) launch.argv.push_back("-f");
    const pid_t launcher = m_procs.Start(launch);
    ASSERT_EQ(m_procs.WaitExit(launcher), 3) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");

    if (GetParam().foreground) {
        EXPECT_NE(out.find("the event handler thread could not be started"), std::string::npos) << out;
        EXPECT_NE(out.find("Service routine did not start."), std::string::npos) << out;
        EXPECT_NE(out.find("Done"), std::string::npos) << out;
        EXPECT_EQ(out.find("Successfully started"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Daemon returned 3"), std::string::npos) << out;
        const auto failed = m_sink->WaitFor(
            [](const SyslogEntry& e) { return e.text.starts_with("Service routine did not start."); });
        ASSERT_TRUE(failed);
        const pid_t daemon = failed->pid;
        m_procs.Adopt(daemon);
        EXPECT_EQ(failed->priority, LOG_ERR);
        EXPECT_TRUE(m_sink->WaitFor([daemon](const SyslogEntry& e) {
            return e.pid == daemon && e.text == "the event handler thread could not be started";
        }));
        EXPECT_EQ(m_procs.WaitExit(daemon), 0);
        EXPECT_TRUE(
            m_sink->WaitFor([daemon](const SyslogEntry& e) { return e.pid == daemon && e.text == "Done"; }));
    }
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
    // The plugins were loaded and opened by the start, and closed and
    // unloaded by the stop that followed it.
    const std::string records = ReadFile(m_records);
    for (const char* entry : {"Load", "Open", "Close", "Unload"})
        EXPECT_NE(records.find(entry), std::string::npos) << entry << " missing in:\n" << records;
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedStartTest,
                         ::testing::Values(Mode{"Daemon", false}, Mode{"Foreground", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
