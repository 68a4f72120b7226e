/* SPDX-License-Identifier: MIT */
// The in-process test plugin: a real plugin library (trampoline_plugin.c)
// whose entry points call the callables a test sets on a kit::Plugin, and
// the one record of what happened at the plugin boundary, kit::Call, kept
// in order in the active kit::Journal. Every call into a plugin, every
// event a plugin sent with the status it got back, and (where the
// allocation watch is on) every buffer the core allocated and freed is one
// Call, so a test can follow an event from its send to its free.
#pragma once

#include <vurevevuvo/plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_hooks.h"
#include "status_not_written.h"
#include "temp_install.h"
#include "trampoline_plugin.h"

namespace kit {

// One thing that happened at the boundary. `entry` says what:
//   Load Unload Open Close Read Write Seek IOCTL  a call into the plugin, as received
//   Return   a Read or an IOCTL request 1 came back (`in` names which)
//   Send     the plugin calls FlatPluginEvent with this record
//   Sent     ... and it came back with `status` (same `serial` as its Send)
//   Alloc Free AllocFailed   the core's buffers (plugin "core")
struct Call {
    uint64_t order = 0;  // position in the journal
    std::string plugin;  // the copy's file name, or "core"
    std::string entry;
    std::string
        in;        // Send, Sent, Return: the entry point it happened in ("" on a thread of the plugin's own)
    long tid = 0;  // kernel thread ID
    uint64_t ns = 0;      // when, on the monotonic clock
    uint64_t serial = 0;  // pairs a Send with its Sent

    // The record's words: of a Write, an IOCTL (request, its block's data),
    // a Read, or a sent event.
    uint32_t request = 0;
    uint32_t threaded = 0;
    uint32_t sourceId = 0;
    uint32_t flags = 0;
    uint32_t eventClass = 0;
    uint32_t cookie = 0;
    uint8_t mark = 0;
    const void* data = nullptr;
    uint32_t length = 0;
    std::string bytes;    // the data's first bytes (none of a tagged buffer)
    bool tagged = false;  // the data is a whole, unchanged tagged buffer (tagged_data.h)
    BufferTag tag{};

    bool startup = false;  // Read, Return: the start-up Read (cookie 0, no data)
    int32_t status = 0;    // Sent: the status written into the result
    int32_t result = 0;    // Sent: what FlatPluginEvent returned

    bool is(const std::string& pluginName, const std::string& entryName) const {
        return plugin == pluginName && entry == entryName;
    }
    // A Write or an IOCTL request 2 or 3: an event delivered.
    bool delivery() const { return entry == "Write" || (entry == "IOCTL" && request != PE_IOCTL_START); }
    // "W", "I2" or "I3": how a delivery came.
    std::string how() const { return entry == "Write" ? "W" : "I" + std::to_string(request); }
    bool startsWith(const std::string& prefix) const { return bytes.rfind(prefix, 0) == 0; }
};

using CallPredicate = std::function<bool(const Call&)>;
std::vector<Call> select(const std::vector<Call>& calls, const CallPredicate& pred);

// One FlatPluginEvent call of a plugin: its Send and, once it came back,
// its Sent.
struct Sending {
    Call send;
    std::optional<Call> sent;
    bool returned() const { return sent.has_value(); }
    int32_t status() const { return sent ? sent->status : STATUS_NOT_WRITTEN; }
};

// What happened at the boundary, in order. The newest journal alive is the
// one every plugin and the allocation watch record into. Thread-safe.
class Journal {
  public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::vector<Call> all() const;
    std::vector<Call> where(const CallPredicate& pred) const;
    size_t count(const CallPredicate& pred) const;
    // Deliveries to `plugin` (to any for "") whose data begins with `prefix`.
    std::vector<Call> deliveries(const std::string& prefix, const std::string& plugin = "") const;
    static std::vector<Call> deliveriesIn(const std::vector<Call>& calls, const std::string& prefix,
                                          const std::string& plugin = "");
    // The FlatPluginEvent calls of `plugin` (of every plugin for ""), made in
    // the entry point `in` (any for nullopt; "" for the plugin's own
    // threads), in the order they began.
    std::vector<Sending> sends(const std::string& plugin = "",
                               const std::optional<std::string>& in = std::nullopt) const;
    static std::vector<Sending> sendsIn(const std::vector<Call>& calls, const std::string& plugin = "",
                                        const std::optional<std::string>& in = std::nullopt);

    // Waits until `done` holds for the calls so far; the timeout only keeps a
    // broken run from hanging. `done` runs under the journal's lock: it
    // looks at its argument and never calls the journal.
    bool waitFor(const std::function<bool(const std::vector<Call>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForCount(const CallPredicate& pred, size_t n) const;
    // Waits until `plugin` has `n` deliveries whose data begins with `prefix`.
    bool waitForDeliveries(const std::string& prefix, const std::string& plugin, size_t n) const;
    // Waits until `n` sends of `plugin` made in `in` have come back.
    bool waitForSent(const std::string& plugin, const std::optional<std::string>& in, size_t n) const;

    // Adds to the active journal, if any; sets the order.
    static void record(Call call);

  private:
    friend class Plugin;  // looks at its own calls in the active journal
    struct State;
    State* m_state;
};

// The C++ side of one trampoline copy. A test sets the Load answers and the
// callables it needs before the core loads the copy; each runs on whatever
// thread the core calls the plugin. Every call is recorded in the journal
// before its callable runs. Without callables and answers the plugin loads
// under the ID it is given, takes nothing, keeps nothing and returns 0.
class Plugin {
  public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Load's answers (the ID is preset to the copy's default).
    uint32_t id = 0;
    uint32_t services[PE_SERVICE_MASKS] = {};
    bool acceptsRead = false;
    bool acceptsWrite = false;
    bool startThread = false;
    // Sets all nine masks.
    Plugin& allServices(uint32_t mask);
    // Every event by Write on all nine masks, and Reads.
    Plugin& takeEverything();

    // Sees every call's records as they arrive, before anything else runs
    // or is written into the out-record; may be empty.
    std::function<void(PlugInEntry entry, const void* in, const void* out)> entered;
    // The entry points; each may be empty. `load` runs once the answers are
    // in the record and may change them; it returns Load's result, and
    // `open` returns Open's.
    std::function<int32_t(PlugInLoadOut&)> load;
    std::function<int32_t()> open;
    std::function<void()> close, unload;
    std::function<void(const PlugInReadIn&)> read;
    std::function<void(const PlugInIoctlIn&)> start;  // IOCTL request 1
    // Every Write and IOCTL request 2 and 3, as recorded; returns keepData.
    std::function<bool(const Call&)> deliver;

    // Sends through the callback of the latest Load, recording the Send and
    // the Sent; returns the status.
    int32_t send(const _PlugInEvent& event) const;
    // The same with `data` in a buffer of the plugin's own that is spoilt and
    // freed as soon as the call returns, so that a core that kept the pointer
    // instead of copying shows in the bytes.
    int32_t send(_PlugInEvent event, const std::string& data) const;
    // An event from this plugin's ID.
    _PlugInEvent event(uint32_t flags, uint32_t eventClass, uint32_t cookie = 0) const;
    // Gives back a buffer this plugin kept.
    int32_t release(const void* data) const;

    const std::string& name() const { return m_name; }
    // The deliveries this plugin got, in order.
    std::vector<Call> deliveries() const;
    size_t deliveryCount() const { return deliveries().size(); }
    // The calls of one entry point (Load, Open, ...) this plugin got.
    size_t calls(const std::string& entry) const;

    // Attaches this object to a copy under its file name; it must outlive
    // every call.
    void attach(TrampolinePlugin* plugin, const std::string& name);

  private:
    friend class Trampolines;  // names a copy before the core loads it
    static int32_t dispatch(TrampolinePlugin* self, PlugInEntry entry, void* in, void* out);
    TrampolinePlugin* m_plugin = nullptr;
    std::string m_name;
};

// A gate a plugin's thread waits at until the test lets it through, once per
// opening, or until it is shut (at Close, say); the test sees the thread
// parked there through waitUntilAsleep.
class Gate {
  public:
    // Lets `n` more waits through.
    void open(unsigned n = 1);
    // Lets every wait through from now on.
    void shut();
    // Waits for an opening (true) or the shut (false).
    bool pass();

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    unsigned m_openings = 0;  // under m_lock
    bool m_shut = false;      // under m_lock
};

// Gives back, on a thread of its own and in the order kept, the buffers a
// plugin keeps, pausing `lag` before each; stop()
// ends the thread and gives back what is left.
class Releaser {
  public:
    explicit Releaser(const Plugin& plugin, std::chrono::milliseconds lag = {})
        : m_plugin(plugin), m_lag(lag) {}
    ~Releaser() { stop(); }
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

    void start();
    // Hands a kept buffer over; true, as keepData.
    bool keep(const void* data);
    void stop();

  private:
    void run();
    const Plugin& m_plugin;
    const std::chrono::milliseconds m_lag;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<const void*> m_kept;  // under m_lock
    bool m_stopping = false;         // under m_lock
    std::thread m_thread;
};

// Opens the trampoline library at `path` (kept in `handles` for the
// dlclose) and returns its state; a library that cannot be opened ends the
// test program.
TrampolinePlugin* openTrampoline(const std::string& path, std::vector<void*>& handles);

// Trampoline copies in an install's plugins/ under names of the test's
// choosing, each a library of its own with its own state.
class Trampolines {
  public:
    explicit Trampolines(const TempInstall& install) : m_install(install) {}
    ~Trampolines();
    Trampolines(const Trampolines&) = delete;
    Trampolines& operator=(const Trampolines&) = delete;

    // Which build a copy is made of.
    enum class Build {
        Full,      // all eight entry points
        NoSeek,    // all but "Seek"
        OnlyLoad,  // only "Load"
    };
    // Who keeps the library mapped.
    enum class Held {
        // The test opens the copy itself, so the copy, its state and its
        // threads outlive every core start and stop.
        ByTheTest,
        // Only the core maps it: the copy finds its Plugin at each Load, and
        // is unmapped when the core lets it go.
        ByTheCore,
    };

    // The library a copy is made of.
    static std::string build(Build build = Build::Full);
    // Copies a trampoline to plugins/<name> and attaches a new Plugin to it,
    // with the ID `id`.
    Plugin& add(const std::string& name, uint32_t id, Held held = Held::ByTheTest, Build build = Build::Full);

  private:
    const TempInstall& m_install;
    std::deque<Plugin> m_plugins;
    std::vector<void*> m_handles;
    std::vector<std::string> m_registered;  // names of copies held by the core
};

// An event from the given source, with every other byte zero.
_PlugInEvent event(uint32_t sourceId, uint32_t flags, uint32_t eventClass, uint32_t cookie = 0);

}  // namespace kit
