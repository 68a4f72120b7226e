/* SPDX-License-Identifier: MIT */
// A real core in a directory of its own, with recording plugins copied into
// its "plugins" directory and the injected clock and memory measure.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "recorder_log.h"
#include "service_core.h"
#include "temp_install.h"

namespace kit {

// The scheduler's clock: a value the test sets, and how often it was read.
struct FakeClock {
    std::atomic<time_t> now{1300000000};
    std::atomic<int> reads{0};
    // The steady clock, in milliseconds; stands still unless a test moves it.
    std::atomic<int64_t> steady{1000000};
};

// The scheduler's memory measure.
struct FakeMemory {
    std::atomic<uint32_t> bytes{0};
    std::atomic<int> samples{0};
};

class CoreHarness {
  public:
    CoreHarness();
    ~CoreHarness();
    CoreHarness(const CoreHarness&) = delete;
    CoreHarness& operator=(const CoreHarness&) = delete;

    // Copies a recorder into plugins/ as "<name>.so".
    void addPlugin(const char* so, const std::string& name);
    std::string logOf(const std::string& name) const { return m_install.pluginPath(name + ".log"); }
    std::string path(const std::string& file) const { return m_install.file(file); }

    // Starts the core with the fake clock and memory.
    void start();
    void stop();
    // Stops and destroys the core; its directory stays, and stays the
    // working directory, until the harness goes.
    void destroyCore();
    ServiceCore& core() { return *m_core; }

    // Sends a text event through the core and waits until the plugin `name`
    // has it: every event queued before has then been delivered. Returns
    // that plugin's log up to the marker, without the markers.
    std::vector<Call> sync(const std::string& name);

    // Waits until the scheduler has read the clock `more` more times.
    void waitForTicks(int more);

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();

  private:
    kit::TempInstall m_install;
    kit::WorkingDirectory m_cwd{m_install.path()};
    std::unique_ptr<ServiceCore> m_core;
    int m_markers = 0;
};

}  // namespace kit
