/* SPDX-License-Identifier: MIT */
// The crash record: a small text file beside the settings that remembers,
// across restarts, which plugin crashed the service or was inside a call
// when the process ended, and the quarantine that follows from it.
//
// One line a fact: "<kind> <boot time> <wall time> <seconds the service
// had run> <boot ID> <signal> <entry> <ID> <device> <inode> <size> <mtime
// ns> <file>", kind one of crash, mark (a Load, Open or long Write/IOCTL
// began), unmark (it returned) and quarantined. A crash line is appended by
// the signal handler with one write to the file opened at start; everything
// else is written outside it, and the whole file is rewritten only at start
// (temporary file, fsync, rename, fsync of the directory).
//
// The policy: a plugin blamed for a crash in Load or Open, for a crash in
// the first minute of a run (kStartUpSeconds), or for a call that never
// returned, is quarantined at the next start; so is one blamed twice within
// ten minutes (kRepeatSeconds), and one blamed again after a quarantine of
// the same file ended. A quarantine ends an hour after the crash that
// caused it (kQuarantineSeconds), when the file changes (size, modification
// time, inode, device), at the next boot, when the record is removed, or
// with --clear-crashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call_mark.h"
#include "signal_safe_text.h"

namespace vrv::guard {

constexpr int64_t kStartUpSeconds = 60;
constexpr int64_t kRepeatSeconds = 600;
constexpr int64_t kQuarantineSeconds = 3600;

enum class LineKind { Crash, Mark, Unmark, Quarantined };

struct RecordLine {
    LineKind kind = LineKind::Crash;
    int64_t bootTime = 0;   // CLOCK_BOOTTIME, seconds
    int64_t wallTime = 0;   // time()
    int64_t serviceUp = 0;  // seconds the service had run
    std::string boot;       // the boot ID
    int signal = 0;         // 0: a call that never returned
    uint32_t entry = 0;     // PlugInEntry, or kOwnThread
    uint32_t id = 0;
    FileIdentity identity;
    std::string file;
};

// One line with its newline, into `line`; signal-safe.
void formatLine(SafeLine& line, LineKind kind, int64_t bootTime, int64_t wallTime, int64_t serviceUp,
                const char* boot, int signal, uint32_t entry, uint32_t id, const FileIdentity& identity,
                const char* file);

struct ParsedRecord {
    std::vector<RecordLine> lines;
    size_t damagedLines = 0;
    bool known = true;  // false: not a crash record at all
};
ParsedRecord parseRecord(const std::string& text);
std::string recordText(const std::vector<RecordLine>& lines);

struct Quarantine {
    std::string file;
    FileIdentity identity;
    int signal = 0;
    uint32_t entry = 0;
    int64_t wallTime = 0;  // of the crash
    int64_t endsWall = 0;  // when it ends by itself, wall clock
};
// "it crashed the service (SIGSEGV in Write)", "it did not return from
// Open".
std::string reasonOf(const Quarantine& quarantine);
// "SIGSEGV", or "signal N".
const char* signalName(int signal);

// What the record's lines say at a start at `now` (boot time) and `wallNow`
// on boot `boot`: the plugins quarantined, and the lines kept for the new
// record (of this boot only; a mark never unmarked becomes a crash with
// signal 0; a quarantined line for every new quarantine).
struct Decision {
    std::vector<Quarantine> quarantined;
    std::vector<RecordLine> kept;
};
Decision decide(const std::vector<RecordLine>& lines, int64_t now, int64_t wallNow, const std::string& boot);

// The service's record, for the process. Opens (creating or rewriting) the
// record at `path` at start, before any plugin loads: `warnings` gets what
// to log (a damaged record). Without it, nothing is recorded and nothing
// quarantined.
struct OpenedRecord {
    std::vector<Quarantine> quarantined;
    std::vector<std::string> warnings;
};
OpenedRecord openCrashRecord(const std::string& path);
// The record's path; "" when none is open.
const std::string& crashRecordPath();
// The quarantine of this file, or null.
const Quarantine* quarantineOf(const std::string& file, const FileIdentity& identity);
const std::vector<Quarantine>& quarantined();

// Marks of calls whose end the next start must know of: before a call
// (Load, Open; a Write or IOCTL found stuck) and after it. The main
// thread's Load or Open is also kept for the watch on long start-up calls.
void markCall(Mark mark);
void unmarkCall(Mark mark);
// The Load or Open the main thread is in, 0 when none, with its start
// (CLOCK_MONOTONIC ns).
Mark startUpCall(int64_t& sinceNs);

// For the signal handler: the record's descriptor (-1 when none), the boot
// ID, when the service started (boot time) and a clock reading.
int recordDescriptor();
const char* bootId();
int64_t serviceStartedAt();
int64_t bootTimeNow();

// The directory of the settings (the working directory) unless the host
// chooses another: where the record lives.
std::string crashRecordIn(const std::string& directory);

}  // namespace vrv::guard
