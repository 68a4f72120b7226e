/* SPDX-License-Identifier: MIT */
// A private system log for tests: /dev/log, in a mount namespace of this
// process's own, is a datagram socket that the test reads. A running syslog
// daemon is never touched; the process and everything it starts log here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct SyslogEntry {
    int facility = -1;
    int priority = -1;
    std::string ident;
    pid_t pid = 0;
    std::string text;
    std::string raw;
    // When the sink received it.
    std::chrono::steady_clock::time_point received{};
};

class SyslogSink {
  public:
    // The one sink of this process, or null with `why` set when the process
    // may not have a private /dev/log (no mount namespace for it).
    static SyslogSink* Get(std::string* why);

    using Match = std::function<bool(const SyslogEntry&)>;
    // The first entry received so far or within `timeout` that matches.
    std::optional<SyslogEntry> WaitFor(const Match& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `done` holds for every entry received so far, or the
    // timeout passes; returns whether it held. `done` runs under the sink's
    // lock.
    bool WaitUntil(const std::function<bool(const std::vector<SyslogEntry>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Returns once every datagram sent to the log before the call has been
    // received, so that a test that saw a process end can look for what it
    // did not log. False when that took longer than `timeout`. From one
    // thread at a time.
    bool Drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Forgets every entry received so far, after a Drain: the sink lives as
    // long as the process, and each test of a binary run as one process
    // starts with an empty log, so that a line from an earlier test's
    // service (its "Successfully started", a reused PID) is not taken for
    // one of this test. False when the Drain took longer than `timeout`.
    bool Clear(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<SyslogEntry> Entries();
    // Entries from this process ID, in arrival order.
    std::vector<SyslogEntry> EntriesFrom(pid_t pid);

  private:
    explicit SyslogSink(int fd);
    void Receive();

    int m_fd;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<SyslogEntry> m_entries;
    // Drain's markers sent and received; never entries.
    uint64_t m_marksSent = 0;
    uint64_t m_marksReceived = 0;
    std::thread m_reader;
};

// Parses one datagram as the C library's syslog writes it.
SyslogEntry ParseSyslogDatagram(const std::string& datagram);
