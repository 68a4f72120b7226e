/* SPDX-License-Identifier: MIT */
// Captures what the service logs through the framework's logging functions,
// so tests can check the messages the load pass and the stop sequence give.
// The one in-process log capture; the daemon's syslog datagrams are read by
// syslog_sink.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kit {

struct LogLine {
    unsigned long level;  // wxLogLevel: wxLOG_Error, wxLOG_Warning, ...
    std::string text;
};

// While it exists, the active log target of the process; the previous one is
// put back when it goes. Lines logged from any thread are collected.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines at exactly this level whose text contains every one of `parts`.
    std::vector<LogLine> find(unsigned long level, const std::vector<std::string>& parts) const;
    // Number of lines, at any level, whose text contains `part`.
    size_t count(const std::string& part) const;
    std::string dump() const;

  private:
    class Target;
    Target* m_target;
    void* m_previous;
};

}  // namespace kit
