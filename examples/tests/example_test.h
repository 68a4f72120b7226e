// SPDX-License-Identifier: MIT
// What the examples' tests share: each loads an example .so as the service
// loads it, drives it through its entry points on the SDK's fake host and
// checks what it sends against the rules of the boundary. One file per
// example.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <vurevevuvo/fake_host.h>

namespace example_test {

using vurevevuvo::FakeHost;
using vurevevuvo::Plugin;
using vurevevuvo::SentEvent;

constexpr uint32_t kVideoSourceId = 0x00010001u;
constexpr uint32_t kVideoClass = PE_VIDEO_CLASS | 0x1u;

// Sets the environment variables a plugin reads its settings from while the
// test runs, and removes them after.
class Settings {
  public:
    explicit Settings(std::initializer_list<std::pair<std::string, std::string>> values) : m_values(values) {
        for (const auto& [name, value] : m_values) setenv(name.c_str(), value.c_str(), 1);
    }
    ~Settings() {
        for (const auto& entry : m_values) unsetenv(entry.first.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::string>> m_values;
};

// An event whose data is `text` (not copied).
inline _PlugInEvent makeEvent(uint32_t sourceId, uint32_t cookie, uint32_t flags, uint32_t eventClass,
                              const std::string& text) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = sourceId;
    event.replyCookie = cookie;
    event.flags = flags;
    event.eventClass = eventClass;
    event.data = const_cast<char*>(text.data());
    event.length = static_cast<uint32_t>(text.size());
    return event;
}

// Every record a plugin sends is a whole, initialised _PlugInEvent.
inline void expectWellFormed(const std::vector<SentEvent>& sent) {
    for (const auto& s : sent) {
        EXPECT_EQ(s.event.size, sizeof(_PlugInEvent));
        EXPECT_EQ(s.event.version, 1u);
    }
}

}  // namespace example_test
