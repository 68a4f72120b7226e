/* SPDX-License-Identifier: MIT */
// Test helpers around the kit plugin (kit_plugin.c): temporary executable
// directories with a plugins/ directory, copies of the kit plugin with their
// configs, "bad" plugin files, and the recorder that collects what the copies
// report.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "temp_install.h"

namespace kit {

// One record reported by a kit copy: the words of its line, by key.
struct Record {
    std::map<std::string, std::string> fields;
    uint64_t order = 0;  // arrival order in the recorder (or line number in a log)

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // The value, or "" when the key is absent.
    std::string str(const std::string& key) const;
    // The value read as a number (decimal or 0x-hex; pointers too); 0 when
    // absent.
    uint64_t num(const std::string& key) const;
    long long snum(const std::string& key) const;

    std::string plugin() const { return str("plugin"); }
    std::string entry() const { return str("entry"); }
    bool is(const std::string& pluginName, const std::string& entryName) const {
        return plugin() == pluginName && entry() == entryName;
    }
    // For "Send" records: the phase "end" with its status.
    bool sendEnd() const { return entry() == "Send" && str("phase") == "end"; }
};

// Parses one record line; an unparsable word is kept as a key with an empty
// value.
Record parseRecord(const std::string& line);
// Parses a log file written by copies with "log PATH"; one record a line.
std::vector<Record> parseLog(const std::string& path);

// Filters.
using RecordPredicate = std::function<bool(const Record&)>;
RecordPredicate entryIs(const std::string& entry);
RecordPredicate pluginIs(const std::string& plugin, const std::string& entry = "");
// Reads other than the start-up Read (replyCookie 0 and no data), and
// their returns; of one plugin, or of any when plugin is "".
RecordPredicate requestRead(const std::string& plugin = "");
RecordPredicate requestReadReturn(const std::string& plugin = "");
// Writes of events that a plugin sent, not the core's own documents and
// messages (sourceId PE_CORE_ID).
RecordPredicate pluginWrite(const std::string& plugin = "");
std::vector<Record> select(const std::vector<Record>& records, const RecordPredicate& pred);
// Index of the first record matching pred, or -1.
long indexOf(const std::vector<Record>& records, const RecordPredicate& pred);

// Collects the records of every kit copy loaded into this process. Only one
// recorder is active at a time; the newest one receives. Thread-safe.
class Recorder {
  public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<Record> all() const;
    std::vector<Record> where(const RecordPredicate& pred) const { return select(all(), pred); }
    size_t count(const RecordPredicate& pred) const { return where(pred).size(); }

    // Waits until `done` holds for the records collected so far, or the
    // timeout passes; returns whether it held. The timeout only keeps a
    // broken run from hanging. `done` runs under the recorder's lock: it must
    // look at its argument, not call the recorder.
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least n records match pred.
    bool waitForCount(const RecordPredicate& pred, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void clear();
    void add(const std::string& line);
    // Called with every record as it arrives, on the reporting plugin's
    // thread, outside the recorder's lock: a test can answer a plugin (with
    // control) at the moment something happens.
    void onRecord(std::function<void(const Record&)> observer);

  private:
    struct State;
    State* m_state;
};

// The configuration of one kit copy (see the top of kit_plugin.c for the
// language). Each setter appends a directive; `line` adds one verbatim.
class Config {
  public:
    Config& id(uint32_t v);
    Config& service(int k, uint32_t mask);  // k from 1 to 9
    Config& services(uint32_t mask);        // every one of the nine masks
    Config& watchdog(uint32_t mask);
    Config& startThread(bool on = true);
    Config& acceptsRead(bool on = true);
    Config& acceptsWrite(bool on = true);
    Config& loadResult(int32_t v);
    Config& loadError(int32_t v);
    Config& openResult(int32_t v);
    Config& readBlocks(const std::string& which);
    Config& readHangs(const std::string& which);
    Config& ioctlLoop(bool on = true);
    Config& ownThread(bool on = true, bool loop = false);
    Config& interval(unsigned ms);
    Config& keep(const std::string& what);
    Config& release(const std::string& when, unsigned delayMs = 0);
    Config& log(const std::string& path);
    // Wait for a "go" at a point, at most ms.
    Config& wait(const std::string& point, unsigned ms);
    // "send POINT ARGS", e.g. send("load", "flags=0x40 class=0 data=hello").
    Config& send(const std::string& point, const std::string& args);
    Config& line(const std::string& text);

    const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

// Quotes a string for a config or record word.
std::string quote(const std::string& text);
// "0x..." for a number.
std::string hex(uint64_t v);

// The files the kit can put into a plugins directory besides kit copies.
enum class BadFile {
    Empty,           // an empty file
    Truncated,       // the first bytes of a real plugin
    Text,            // a text file
    MissingLibrary,  // a shared object that needs a library that is not there
    NoLoad,          // a shared object with every entry point but "Load"
    MangledLoad,     // a C++ shared object whose Load has its C++ name only
};

// The kit plugin's build.
std::string pluginBinary();

// Copies the kit plugin to <pluginsDir>/<name> and writes <name>.conf beside
// it; returns the copy's full path. For directories not made by ExeDir (the
// daemon's, say).
std::string installPlugin(const std::string& pluginsDir, const std::string& name, const Config& config);

// A temporary install (temp_install.h) filled with kit copies and bad
// files.
class ExeDir : public TempInstall {
  public:
    // withPlugins false: no plugins directory.
    explicit ExeDir(bool withPlugins = true) : TempInstall(withPlugins) {}

    // Copies the kit plugin to plugins/<name> and writes plugins/<name>.conf;
    // returns the copy's full path.
    std::string install(const std::string& name, const Config& config);
    std::string installBad(const std::string& name, BadFile kind);
    // Any file or directory, relative to plugins/.
    std::string writeFile(const std::string& name, const std::string& content) {
        return writePluginFile(name, content);
    }
    std::string makeDir(const std::string& name);

    // The names in plugins/ in the order the directory yields them.
    std::vector<std::string> listingOrder() const;
};

// Sends a control command ("go N", "release", "wake", "free") to the kit copy
// loaded from `path` in this process. -1 when it is not loaded.
int control(const std::string& path, const std::string& command);

// Whether a file with this path is mapped into this process.
bool isMapped(const std::string& path);

// The state letter of a process or thread ("R", "S", "Z"...) from its
// /proc stat file ("/proc/PID/stat", "/proc/self/task/TID/stat"); 0 when it
// cannot be read (gone).
char stateIn(const std::string& statPath);
// Whether the process runs: it exists and has not ended. An ended daemon
// stays a zombie until whoever adopted it reaps it, which may be late or
// never in a container whose first process reaps nothing.
bool running(pid_t pid);
// What each thread of a process is doing, a line each: its ID, name, state
// and the kernel function it waits in. For the message of a test that
// found a process still running when it should have ended.
std::string threadsOf(pid_t pid);

// The calling thread's kernel thread ID, as records report it.
long currentTid();

// Waits until the thread of this process with this kernel ID sleeps (state
// S or D): blocked in a wait, not running nor ready to run. A test that
// asserts a call has not come back yet waits for the calling thread to be
// parked rather than for a time. False when it has not slept within
// `timeout` or has ended.
bool waitUntilAsleep(long tid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kit
