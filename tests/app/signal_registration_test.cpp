// A daemon that cannot register its terminating signals: the handler for
// SIGQUIT is refused (a preloaded shim, see refuse_sigquit.c). It reports
// status 2, never starts the core, and shuts down as after a failed start.
#include <syslog.h>

#include <algorithm>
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

class SignalRegistrationTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // A kit plugin that would show any Load; its records go to a file.
    void InstallWatcher() {
        const std::string plugins = m_dir / "bin/plugins";
        std::filesystem::copy_file(kit::pluginBinary(), plugins + "/watch.so");
        std::ofstream(plugins + "/watch.so.conf") << kit::Config().id(7).log(m_records).text();
    }
    std::string m_records = m_dir / "records.log";
};

TEST_P(SignalRegistrationTest, ReportsTwoAndShutsDownWithoutStartingTheCore) {
    InstallWatcher();
    // Through env(1), so that only the service gets the shim; it still sees
    // its own absolute path as argv[0].
    Launch launch{"/usr/bin/env",
                  {"env", std::string("LD_PRELOAD=") + VRV_REFUSE_SIGQUIT, m_exe, "-p", m_pidFile},
                  m_dir.path(),
                  std::nullopt,
                  m_dir / "out.txt"};
    if (GetParam().foreground) launch.argv.push_back("-f");
    const pid_t launcher = m_procs.Start(launch);
    ASSERT_EQ(m_procs.WaitExit(launcher), 2) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");

    if (GetParam().foreground) {
        EXPECT_NE(out.find("Could not register signal handlers"), std::string::npos) << out;
        EXPECT_NE(out.find("Done"), std::string::npos) << out;
        EXPECT_EQ(out.find("Successfully started"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Daemon returned 2"), std::string::npos) << out;
        const auto refused = m_sink->WaitFor(
            [](const SyslogEntry& e) { return e.text.starts_with("Could not register signal handlers"); });
        ASSERT_TRUE(refused);
        const pid_t daemon = refused->pid;
        m_procs.Adopt(daemon);
        EXPECT_EQ(refused->priority, LOG_ERR);
        // A system error: the framework adds the error's number and text.
        EXPECT_NE(refused->text.find("(error "), std::string::npos) << refused->text;
        EXPECT_EQ(m_procs.WaitExit(daemon), 0);
        // The daemon library may add its own line first; the service's own
        // messages end with these two.
        std::vector<std::string> texts;
        for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) texts.push_back(e.text);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
                  (std::vector<std::string>{refused->text, "Done"}));
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Successfully started"), 0);
    }
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
    // The core was never started: no plugin was loaded.
    EXPECT_FALSE(FileExists(m_records)) << ReadFile(m_records);
}

INSTANTIATE_TEST_SUITE_P(Modes, SignalRegistrationTest,
                         ::testing::Values(Mode{"Daemon", false}, Mode{"Foreground", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
