/* SPDX-License-Identifier: MIT */
// Reading what the recording plugins wrote down (recorder_plugin.c).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trampoline.h"

namespace kit {

// Each entry of a recording plugin's log is a Call (trampoline.h): entry
// "Open", "Read" (with its cookie), "Write" (flags, eventClass, sourceId),
// "IOCTL" (request), or "Command" (the outcome of a command, as its bytes);
// the data in `bytes`, whole.
std::vector<Call> readLog(const std::string& path);

// Reads the log until `done` holds for it, for at most `limit`; returns the
// last reading either way.
std::vector<Call> waitForLog(const std::string& path,
                             const std::function<bool(const std::vector<Call>&)>& done,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether an entry is one of the core's own messages, as a receiver sees it.
bool isText(const Call& e);              // text event by Write
bool isMemoryState(const Call& e);       // memory-state document by Write
bool isTargetedDocument(const Call& e);  // IOCTL request 2

// The core's messages in a log, in order: texts and memory-state documents
// by Write, as their data.
std::vector<std::string> coreMessages(const std::vector<Call>& log);

// The exact compact memory-state document.
std::string memoryStateText(bool throttling, long time);

inline const std::string kLowText = "available system memory is low, throttling video";
inline const std::string kOkText = "available system memory ok, not throttling video";

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace kit
