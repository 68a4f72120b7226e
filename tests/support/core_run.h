/* SPDX-License-Identifier: MIT */
// The fixture of the event tests: a temporary executable directory with kit
// copies in plugins/, the real core started and stopped in-process on it,
// the recorder that collects what the copies report, and the watch on the
// core's data buffers. After every test the core is stopped and each buffer
// it allocated must have been freed exactly once, after the last call that
// saw it, and every FlatPluginEvent call must have returned 0.
#pragma once

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vurevevuvo/plugin.h>

#include "core_allocations.h"
#include "kit.h"
#include "service_core.h"

namespace kit {

// One FlatPluginEvent call of a kit copy: its begin and end records.
struct Sent {
    kit::Record begin;
    kit::Record end;
    int32_t status() const { return static_cast<int32_t>(end.snum("status")); }
};

// A record the test builds and sends itself, from the test's thread.
_PlugInEvent event(uint32_t sourceId, uint32_t flags, uint32_t eventClass, uint32_t cookie = 0);

class CoreRun : public ::testing::Test {
  protected:
    void TearDown() override;

    // Installs a kit copy; `name` ends in ".so".
    std::string install(const std::string& name, const kit::Config& config) {
        return m_dir.install(name, config);
    }
    void start();
    void stop();
    bool running() const { return m_core != nullptr; }
    ServiceCore& core() { return *m_core; }

    // Sends from the test's thread; returns the status.
    int32_t send(const _PlugInEvent& event);
    int32_t send(_PlugInEvent event, const std::string& data);

    // Calls into `plugin` (Write and IOCTL) whose data begins with `prefix`,
    // in delivery order.
    std::vector<kit::Record> deliveries(const std::string& prefix, const std::string& plugin = "") const {
        return deliveriesIn(m_rec.all(), prefix, plugin);
    }
    // The same over given records, for the predicates of Recorder::waitFor.
    static std::vector<kit::Record> deliveriesIn(const std::vector<kit::Record>& records,
                                                 const std::string& prefix, const std::string& plugin = "");
    // Waits until `plugin` has `n` deliveries whose data begins with `prefix`.
    bool waitForDeliveries(const std::string& prefix, const std::string& plugin, size_t n);
    // The FlatPluginEvent calls of a copy (every copy for ""), in order.
    std::vector<Sent> sends(const std::string& plugin = "", const std::string& point = "") const;
    // Waits until `done` holds for the records so far (20 s at most, to keep
    // a broken run from hanging). Polls, so that long runs stay cheap.
    bool waitUntil(const std::function<bool(const std::vector<kit::Record>&)>& done) const;
    // Waits until `n` calls of `plugin` at `point` have returned.
    bool waitForSends(const std::string& plugin, const std::string& point, size_t n);

    // Memory measure the scheduler reads: above the limit while high.
    void setMemoryHigh(bool high) { m_memoryHigh->store(high); }

    // "W", "I2", "I3": how a call record delivered its event.
    static std::string how(const kit::Record& delivery);

    kit::Recorder m_rec;
    kit::ExeDir m_dir;

  private:
    wxInitializer m_wx;
    AllocationWatch m_watch;
    std::shared_ptr<std::atomic<bool>> m_memoryHigh = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ServiceCore> m_core;
};

}  // namespace kit
