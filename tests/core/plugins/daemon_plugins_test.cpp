// SPDX-License-Identifier: MIT
// The real daemon loading recorder copies from the plugins directory beside
// its executable: the calls each plugin sees (through the copies' shared
// log, since the plugins live in another process), the refusal in the
// system log, and the close order at SIGTERM.
#include <syslog.h>

#include <algorithm>

#include "recorder_log.h"
#include "service_test.h"

namespace {

using kit::Call;

class DaemonPlugins : public ServiceTest {
  protected:
    std::string plugins() const { return m_dir / "bin/plugins"; }
    std::string logPath() const { return m_dir / "calls.log"; }
};

TEST_F(DaemonPlugins, LoadsOpensReadsClosesAndUnloadsRealPlugins) {
    // watchdogServices (services[5]) orders the Closes: the highest first.
    kit::installRecorder(
        plugins(), "low.so",
        {.id = 0x10, .services = {0, 0, 0, 0, 0, 0x10}, .acceptsRead = true, .log = logPath()});
    kit::installRecorder(plugins(), "high.so",
                         {.id = 0x20,
                          .services = {0, 0, 0, 0, 0, 0x20},
                          .acceptsRead = true,
                          .startThread = true,
                          .log = logPath()});
    kit::installRecorder(plugins(), "refused.so", {.id = 0x30, .loadError = 5, .log = logPath()});

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    // Both accepted plugins have had their start-up Read.
    const auto bothRead = [](const std::vector<Call>& log) {
        return std::count_if(log.begin(), log.end(),
                             [](const Call& c) { return c.entry == "Return" && c.startup; }) == 2;
    };
    ASSERT_TRUE(kit::waitUntilLogged(logPath(), bothRead));
    StopWith(daemon, SIGTERM);

    const auto calls = kit::readLog(logPath());
    auto entriesOf = [&](const std::string& plugin) {
        std::vector<std::string> out;
        for (const Call& c : calls)
            if (c.plugin == plugin && c.entry != "Sent" && c.entry != "Return") out.push_back(c.entry);
        return out;
    };
    EXPECT_EQ(entriesOf("refused.so"), std::vector<std::string>{"Load"});
    // Each accepted plugin: Load first; Close, then Unload, last. In between
    // come Open, the start-up Read, IOCTL request 1 (high.so) and the status
    // document (IOCTL request 2) in an order that threads decide.
    for (const char* name : {"low.so", "high.so"}) {
        auto e = entriesOf(name);
        ASSERT_GE(e.size(), 4u) << name;
        EXPECT_EQ(e.front(), "Load") << name;
        EXPECT_EQ(e[e.size() - 2], "Close") << name;
        EXPECT_EQ(e.back(), "Unload") << name;
        EXPECT_EQ(std::count(e.begin(), e.end(), "Open"), 1) << name;
    }
    // IOCTL request 1 for the plugin that asked for it only.
    const auto starts = [&](const std::string& plugin) {
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
            return c.is(plugin, "IOCTL") && c.request == PE_IOCTL_START;
        });
    };
    EXPECT_EQ(starts("high.so"), 1);
    EXPECT_EQ(starts("low.so"), 0);
    // Close order by watchdogServices, all Closes before the first Unload.
    std::vector<std::string> stops;
    for (const Call& c : calls)
        if (c.entry == "Close" || c.entry == "Unload") stops.push_back(c.plugin + " " + c.entry);
    EXPECT_EQ(stops,
              (std::vector<std::string>{"high.so Close", "low.so Close", "high.so Unload", "low.so Unload"}));
    // Load, Open, Close and Unload run on the daemon's main thread.
    for (const Call& c : calls) {
        if (c.entry == "Load" || c.entry == "Open" || c.entry == "Close" || c.entry == "Unload") {
            EXPECT_EQ(c.tid, daemon) << c.plugin << " " << c.entry;
        }
    }

    const auto refusal = Logged("plugin refused.so load returned 0 error 5; refused", daemon);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->priority, LOG_ERR);
}

}  // namespace
