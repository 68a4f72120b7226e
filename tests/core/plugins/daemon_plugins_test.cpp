// SPDX-License-Identifier: MIT
// The real daemon loading kit plugins from the plugins directory beside its
// executable: the calls each plugin sees (through the kit's log file, since
// the plugins live in another process), the refusal in the system log, and
// the close order at SIGTERM.
#include <syslog.h>

#include <algorithm>
#include <thread>

#include "kit.h"
#include "service_test.h"

namespace {

using kit::Config;
using kit::Record;

class DaemonPlugins : public ServiceTest {
  protected:
    std::string plugins() const { return m_dir / "bin/plugins"; }
    std::string logPath() const { return m_dir / "calls.log"; }

    // Polls the kit's log until `done` holds for it.
    bool waitForLog(const std::function<bool(const std::vector<Record>&)>& done) {
        for (int i = 0; i < 400; ++i) {
            if (done(kit::parseLog(logPath()))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(DaemonPlugins, LoadsOpensReadsClosesAndUnloadsRealPlugins) {
    kit::installPlugin(plugins(), "low.so", Config().id(0x10).watchdog(0x10).acceptsRead().log(logPath()));
    kit::installPlugin(plugins(), "high.so",
                       Config().id(0x20).watchdog(0x20).startThread().acceptsRead().log(logPath()));
    kit::installPlugin(plugins(), "refused.so", Config().id(0x30).loadError(5).log(logPath()));

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    // Both accepted plugins have had their start-up Read.
    ASSERT_TRUE(waitForLog([](const std::vector<Record>& rs) {
        return kit::select(rs, [](const Record& r) {
                   return r.entry() == "Return" && r.num("startup") == 1;
               }).size() == 2;
    }));
    StopWith(daemon, SIGTERM);

    const auto calls = kit::parseLog(logPath());
    auto entriesOf = [&](const std::string& plugin) {
        std::vector<std::string> out;
        for (const Record& r : calls)
            if (r.plugin() == plugin && r.entry() != "Send" && r.entry() != "Return")
                out.push_back(r.entry());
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
    // Close order by watchdogServices, all Closes before the first Unload.
    std::vector<std::string> stops;
    for (const Record& r : calls)
        if (r.entry() == "Close" || r.entry() == "Unload") stops.push_back(r.plugin() + " " + r.entry());
    EXPECT_EQ(stops,
              (std::vector<std::string>{"high.so Close", "low.so Close", "high.so Unload", "low.so Unload"}));
    // Load, Open, Close and Unload run on the daemon's main thread.
    for (const Record& r : calls) {
        const std::string e = r.entry();
        if (e == "Load" || e == "Open" || e == "Close" || e == "Unload") {
            EXPECT_EQ(r.snum("tid"), daemon) << r.plugin() << " " << e;
        }
    }

    const auto refusal = Logged("plugin refused.so load returned 0 error 5; refused", daemon);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->priority, LOG_ERR);
}

}  // namespace
