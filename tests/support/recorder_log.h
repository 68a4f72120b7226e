/* SPDX-License-Identifier: MIT */
// Reading what the recording plugins wrote down (recorder_plugin.c).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kit {

struct Entry {
    char kind = 0;  // O Open, R Read, W Write, I IOCTL, C command outcome
    uint32_t request = 0;
    uint32_t flags = 0;
    uint32_t eventClass = 0;
    uint32_t source = 0;
    std::string data;
};

std::vector<Entry> readLog(const std::string& path);

// Reads the log until `done` holds for it, for at most `limit`; returns the
// last reading either way.
std::vector<Entry> waitForLog(const std::string& path,
                              const std::function<bool(const std::vector<Entry>&)>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether an entry is one of the core's own messages, as a receiver sees it.
bool isText(const Entry& e);              // text event by Write
bool isMemoryState(const Entry& e);       // memory-state document by Write
bool isTargetedDocument(const Entry& e);  // IOCTL request 2

// The core's messages in a log, in order: texts and memory-state documents
// by Write, as their data.
std::vector<std::string> coreMessages(const std::vector<Entry>& log);

// The exact compact memory-state document.
std::string memoryStateText(bool throttling, long time);

inline const std::string kLowText = "available system memory is low, throttling video";
inline const std::string kOkText = "available system memory ok, not throttling video";

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace kit
