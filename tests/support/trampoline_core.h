/* SPDX-License-Identifier: MIT */
// A real core on trampoline copies whose recording behaviours outlive it,
// with a bound on every stop, and the count of the frees of tagged copies:
// the fixture of the reliability tests that misbehave as plugins do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fault_hooks.h"
#include "kit.h"
#include "plugin_sandbox.h"
#include "recording_plugin.h"
#include "service_core.h"

namespace kit {

// Only keeps a broken run from hanging.
inline constexpr double kHangSeconds = 60;

// Tracks the frees of the tagged copies of `senders` senders for the life of
// a test.
class FreeCounts {
  public:
    explicit FreeCounts(uint32_t seqs, uint32_t senders = 1)
        : m_counts(size_t(seqs) * senders), m_seqs(seqs) {
        tags_track(m_counts.data(), senders, seqs);
    }
    ~FreeCounts() { tags_track(nullptr, 0, 0); }
    FreeCounts(const FreeCounts&) = delete;
    FreeCounts& operator=(const FreeCounts&) = delete;
    uint8_t operator()(uint32_t seq, uint32_t sender = 0) const {
        return m_counts[size_t(sender) * m_seqs + seq];
    }

  private:
    std::vector<uint8_t> m_counts;
    uint32_t m_seqs;
};

class TrampolineCoreTest : public ::testing::Test {
  protected:
    void startCore(size_t queueLimit = ServiceCore::kQueueLimitBytes) {
        core = std::make_unique<ServiceCore>(sandbox.exePath(), queueLimit);
        ASSERT_TRUE(core->Start());
    }
    void stopCore(double seconds = kHangSeconds) {
        runWithin([&] { core->Stop(); }, seconds, "Stop");
    }
    void TearDown() override {
        if (core) stopCore();
        core.reset();
    }

    // A trampoline copy with a recording behaviour that lives as long as
    // the fixture, so that it outlives the core.
    RecordingPlugin& addPlugin(unsigned index) {
        RecordingPlugin& plugin = behaviours.emplace_back();
        plugin.attach(sandbox.addTrampoline(index));
        return plugin;
    }

    PluginSandbox sandbox;
    std::deque<RecordingPlugin> behaviours;
    std::unique_ptr<ServiceCore> core;
};

}  // namespace kit
