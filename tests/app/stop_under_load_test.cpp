// SPDX-License-Identifier: MIT
// The real daemon started and stopped again and again while every CPU is
// busy (one busy loop per CPU at nice 5), with the plugins and files that
// were seen to keep a loaded machine's daemon alive after SIGTERM: a plugin
// that sends nothing, a refused plugin whose Load started a thread and one
// that leaves its thread running after Unload, a planted core.xml.tmp link,
// a 100 GB sparse core.xml. Each stop ends the process (reaped by this
// test, which adopts the daemon) with "Done" and status 0 within the bound
// a supervisor gives it; a slow stop is shown with what held it up.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder_log.h"
#include "service_test.h"

namespace {

// How long a supervisor waits after SIGTERM before it calls the service
// hung and kills it: the unit's TimeoutStopSec and the init script's
// STOP_TIMEOUT.
constexpr auto kStopBound = 30s;
// A stop that takes longer than this is reported (its threads and its log)
// without failing: with these plugins a stop takes well under a second on
// a quiet machine, and a loaded one may hold it up for seconds.
constexpr auto kSlowStop = 10s;

// One busy loop per CPU at nice 5, for as long as the object lives.
class BusyCpus {
  public:
    BusyCpus() {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        const pid_t test = getpid();
        for (long i = 0; i < cpus; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                // Ends with the test, also when a timeout kills it.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != test) _exit(0);
                setpriority(PRIO_PROCESS, 0, 5);
                volatile unsigned long turns = 0;
                for (;;) turns = turns + 1;
            }
            if (child > 0) m_children.push_back(child);
        }
    }
    ~BusyCpus() {
        for (const pid_t child : m_children) kill(child, SIGKILL);
        for (const pid_t child : m_children) waitpid(child, nullptr, 0);
    }
    BusyCpus(const BusyCpus&) = delete;
    BusyCpus& operator=(const BusyCpus&) = delete;

  private:
    std::vector<pid_t> m_children;
};

// What a cycle's install holds besides the executable.
enum class Install { SilentPlugin, ThreadsLeftRunning, TemporaryLink, SparseSettings };
constexpr Install kSetups[] = {Install::SilentPlugin, Install::ThreadsLeftRunning, Install::TemporaryLink,
                               Install::SparseSettings};

class StopUnderLoadTest : public ServiceTest {
  protected:
    // The daemon's log, each line with when it arrived, in seconds after
    // `since`.
    std::string logOf(pid_t daemon, std::chrono::steady_clock::time_point since) {
        std::string text;
        for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) {
            char at[32];
            std::snprintf(at, sizeof at, "%+8.3f s ",
                          std::chrono::duration<double>(e.received - since).count());
            text += "  " + (at + e.text) + "\n";
        }
        return text;
    }
    void Prepare(Install setup) {
        const std::string bin = m_dir / "bin";
        const std::string plugins = bin + "/plugins";
        std::filesystem::remove_all(plugins);
        std::filesystem::create_directory(plugins);
        std::filesystem::remove(bin + "/core.xml");
        std::filesystem::remove(bin + "/core.xml.tmp");
        kit::installRecorder(plugins, "silent.so", {.id = 0x51});
        switch (setup) {
            case Install::SilentPlugin:
                break;
            case Install::ThreadsLeftRunning:
                // Refused by its Load, its thread runs on; the other's
                // thread outlives its Unload.
                std::filesystem::copy_file(VRV_LINGERING_PLUGIN, plugins + "/error_refused.so");
                std::filesystem::copy_file(VRV_LINGERING_PLUGIN, plugins + "/linger_on.so");
                break;
            case Install::TemporaryLink:
                std::filesystem::create_symlink(m_dir / "elsewhere.xml", bin + "/core.xml.tmp");
                break;
            case Install::SparseSettings: {
                std::ofstream(bin + "/core.xml") << "<Kolt><Memory Throttling=\"0\"/></Kolt>";
                std::filesystem::resize_file(bin + "/core.xml", 100ull << 30);
                break;
            }
        }
    }
};

// A few cycles in the suite, many in the soak run, which starts no new
// cycle once its budget of wall time is spent: a machine (or a sanitizer)
// that makes every start and stop slow still ends the run within its
// timeout, with fewer cycles.
#ifndef VRV_STOP_BUDGET_SECONDS
#define VRV_STOP_BUDGET_SECONDS 0
#endif
constexpr std::chrono::seconds kCycleBudget{VRV_STOP_BUDGET_SECONDS};

#if VRV_STOP_CYCLES > 100
#define STOP_CYCLES_TEST ManyStopsEachEndTheDaemonWithDoneAndStatusZero
#else
#define STOP_CYCLES_TEST EveryStopEndsTheDaemonWithDoneAndStatusZero
#endif

TEST_F(StopUnderLoadTest, STOP_CYCLES_TEST) {
#ifdef VRV_UNDER_EMULATION
    GTEST_SKIP() << "needs PR_SET_CHILD_SUBREAPER; runs natively";
#endif
    const BusyCpus busy;
    const auto start = std::chrono::steady_clock::now();
    int cycle = 0, slowStops = 0;
    struct {
        int cycle = -1;
        std::chrono::steady_clock::duration took{}, done{};
    } slowest;
    for (; cycle < VRV_STOP_CYCLES; ++cycle) {
        if (kCycleBudget.count() > 0 && std::chrono::steady_clock::now() - start > kCycleBudget) break;
        const Install setup = kSetups[cycle % std::size(kSetups)];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", install " +
                     std::to_string(static_cast<int>(setup)));
        Prepare(setup);
        const pid_t launcher = Run({"-p", m_pidFile});
        // The launcher's status comes once the daemon has its signals.
        ASSERT_EQ(m_procs.WaitExit(launcher, 60s), 0) << ReadFile(m_dir / "out.txt");
        const auto daemon = WaitForPidFile(m_pidFile);
        ASSERT_TRUE(daemon);
        m_procs.Adopt(*daemon);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(*daemon, SIGTERM), 0);
        auto status = m_procs.WaitExit(*daemon, kSlowStop);
        if (!status) {
            std::printf("cycle %d: still running %lld s after SIGTERM; its threads:\n%sits log:\n%s", cycle,
                        static_cast<long long>(kSlowStop.count()), kit::threadsOf(*daemon).c_str(),
                        logOf(*daemon, signalled).c_str());
            ++slowStops;
            // Its threads again a second later: whether they ran meanwhile.
            status = m_procs.WaitExit(*daemon, 1s);
            if (!status) std::printf("and a second later:\n%s", kit::threadsOf(*daemon).c_str());
            if (!status) status = m_procs.WaitExit(*daemon, kStopBound - kSlowStop - 1s);
            std::printf("cycle %d: reaped %.3f s after SIGTERM\n", cycle,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        }
        ASSERT_TRUE(status) << "still running " << kStopBound.count() << " s after SIGTERM; its threads:\n"
                            << kit::threadsOf(*daemon) << "its log:\n"
                            << logOf(*daemon, signalled);
        const auto reaped = std::chrono::steady_clock::now();
        EXPECT_EQ(*status, 0);
        const auto done = Logged("Done", *daemon);
        EXPECT_TRUE(done);
        if (done && reaped - signalled > slowest.took)
            slowest = {cycle, reaped - signalled, done->received - signalled};
        ASSERT_TRUE(WaitUntilGone(m_pidFile));
    }
    std::printf(
        "%d stop cycles, %d of them over %lld s; the slowest (cycle %d) reaped %.3f s after SIGTERM, "
        "\"Done\" received at %.3f s\n",
        cycle, slowStops, static_cast<long long>(kSlowStop.count()), slowest.cycle,
        std::chrono::duration<double>(slowest.took).count(),
        std::chrono::duration<double>(slowest.done).count());
}

}  // namespace
