/* SPDX-License-Identifier: MIT */
// The recording plugin (recorder_plugin.c), the one real plugin of the
// daemon runs: copies of it with their settings, and the reading of what
// they wrote down.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trampoline.h"

namespace kit {

// An event a recorder copy sends: from its own ID unless `source` is set.
struct RecorderEvent {
    uint32_t flags = 0;
    uint32_t eventClass = 0;
    uint8_t mark = 0;    // startMark
    std::string data{};  // none when empty
    std::optional<uint32_t> source{};
};

// What a copy sends at one point of its life, in order, after a pause in
// the call (the service's thread waits in it meanwhile).
struct RecorderSends {
    std::chrono::milliseconds pause{0};
    std::vector<RecorderEvent> events{};
};

// A copy's answers to Load and what it does. Without settings a copy takes
// nothing and sends nothing; it always writes down every call.
struct RecorderSettings {
    uint32_t id = 0;
    // services[k-1] is chosen by PE_SELECT_k; services[5] is also the
    // watchdogServices that orders the Closes.
    std::array<uint32_t, PE_SERVICE_MASKS> services{};
    bool acceptsRead = false;
    bool acceptsWrite = false;
    bool startThread = false;  // asks for IOCTL request 1 after the load pass
    int32_t loadError = 0;     // PlugInLoadOut.error (nonzero: refused)
    bool keepWrites = false;   // keeps every Write's data, gives it back at Close
    // Where the copy writes down its calls; several copies may share one
    // file. Empty: "<name>.log" beside the copy.
    std::string log{};
    RecorderSends atLoad{};        // at the end of Load
    RecorderSends atOpen{};        // in Open
    RecorderSends atFirstWrite{};  // in the first Write, once it is written down
};

// Copies the recorder to <dir>/<name> with its settings beside it; returns
// the copy's path.
std::string installRecorder(const std::string& dir, const std::string& name,
                            const RecorderSettings& settings);
// Writes the settings of the copy <dir>/<name> into "<name without
// .so>.settings" beside it, which the copy reads at each Load.
void writeRecorderSettings(const std::string& dir, const std::string& name, const RecorderSettings& settings);

// Each entry of a recording plugin's log is a Call (trampoline.h) with the
// copy's file name in `plugin` and the thread in `tid`: entry "Load",
// "Open", "Read" (with its cookie; `startup` for the start-up Read),
// "Return" (a Read came back, with the Read's words), "Write" (flags,
// eventClass, sourceId), "IOCTL" (request), "Close", "Unload", "Sent" (an
// event the copy sent came back: its words and `status`), or "Command" (the
// outcome of a command, as its bytes); the data in `bytes`, whole.
std::vector<Call> readLog(const std::string& path);

using LogPredicate = std::function<bool(const std::vector<Call>&)>;
// Reads the log until `done` holds for it, for at most `limit`; returns the
// last reading either way.
std::vector<Call> waitForLog(const std::string& path, const LogPredicate& done,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
// Whether `done` came to hold for the log within `limit`.
bool waitUntilLogged(const std::string& path, const LogPredicate& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
// The log has at least `n` entries `entry` (of the copy `plugin`, or of any
// for "").
LogPredicate hasEntries(const std::string& entry, size_t n = 1, const std::string& plugin = "");
// The number of entries `entry` of `plugin` (of any for "") in a log.
size_t countEntries(const std::vector<Call>& log, const std::string& entry, const std::string& plugin = "");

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
