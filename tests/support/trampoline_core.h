/* SPDX-License-Identifier: MIT */
// A real core on trampoline copies (kit::Plugin) that outlive it, the
// journal of their calls, a bound on every stop, and the count of the frees
// of tagged copies: the fixture of the reliability tests that misbehave as
// plugins do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "kit.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "trampoline.h"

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

    // A trampoline copy plugins/<name> that loads under `id`, takes every
    // event by Write and Reads, and keeps nothing until the test says
    // otherwise; it lives as long as the fixture, so that it outlives the
    // core.
    Plugin& addPlugin(const std::string& name, uint32_t id) { return sandbox.add(name, id).takeEverything(); }

    // What the plugins got, in order. A test whose plugins make hundreds of
    // thousands of calls resets it first and counts in its callables.
    std::optional<Journal> journal{std::in_place};
    PluginSandbox sandbox;
    std::unique_ptr<ServiceCore> core;
};

}  // namespace kit
