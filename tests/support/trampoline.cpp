// SPDX-License-Identifier: MIT
#include "trampoline.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "status_not_written.h"
#include "tagged_data.h"
#include "wait.h"

#ifndef TRAMPOLINE_BUILD
#error "TRAMPOLINE_BUILD must name the trampoline library that copies are made of"
#endif

namespace kit {

namespace {

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// The entry point the calling thread is in, of which plugin ("" outside).
thread_local const char* t_entry = "";

// Marks the calling thread as inside an entry point for the life of the object. The old name comes
// back at the end, so nesting works: a Write that arrives on the same thread during a Read's send
// turns "Read" into "Write" and then back into "Read". Only the pointer is kept, so the name must
// outlive the scope, as string literals do.
class InEntry {
  public:
    explicit InEntry(const char* entry) : m_previous(t_entry) { t_entry = entry; }
    ~InEntry() { t_entry = m_previous; }
    InEntry(const InEntry&) = delete;
    InEntry& operator=(const InEntry&) = delete;

  private:
    const char* m_previous;
};

// INDEX is ignored, so the names land in list order. dispatch looks them up by PlugInEntry, so the
// list's order has to match the enum's values.
const char* const kEntryNames[PLUGIN_ENTRY_COUNT] = {
#define PE_ENTRY_NAME(INDEX, Name, Records) #Name,
    PE_ENTRY_POINTS(PE_ENTRY_NAME)
#undef PE_ENTRY_NAME
};

// The data of a call or an event: where it is, its first bytes, its tag.
void describeData(Call& c, const void* data, uint32_t length) {
    // The pointer serves as an identity only. The Call stays in the journal after the buffer may
    // be gone, so nothing may read through it later.
    c.data = data;
    c.length = length;
    // Must come before the test below, which relies on `tagged`. For an untagged buffer of 2000
    // bytes, `bytes` gets the first 512 while `length` stays 2000, so a prefix longer than 512
    // bytes never matches.
    c.tagged = readTagged(data, length, c.tag);
    // Never a copy of a tag: the frees of tagged blocks count as the core's.
    if (data != nullptr && !c.tagged && !looksTagged(data, length))
        c.bytes.assign(static_cast<const char*>(data), std::min<uint32_t>(length, 512));
}

// The event's fields, from a record that carries them under the event's
// names (the event itself, or a Write's in-record).
template <typename Record>
void describeEvent(Call& c, const Record& e) {
    c.sourceId = e.sourceId;
    c.flags = e.flags;
    c.eventClass = e.eventClass;
    c.cookie = e.replyCookie;
    c.mark = e.startMark;
    describeData(c, e.data, e.length);
}

Call eventCall(const std::string& plugin, const char* entry, const _PlugInEvent& e) {
    Call c;
    c.plugin = plugin;
    c.entry = entry;
    c.in = t_entry;
    describeEvent(c, e);
    return c;
}

}  // namespace

// ---- journal ---------------------------------------------------------------

struct Journal::State {
    // Taken after g_activeLock wherever both are held (record, Plugin::deliveries, Plugin::calls).
    // The opposite order could deadlock.
    mutable std::mutex lock;
    std::vector<Call> calls;
};

namespace {
std::mutex g_activeLock;
Journal* g_active = nullptr;  // under g_activeLock
// Whether a journal is active, read without the lock: with none, a call
// into a plugin takes no lock of the test's, so that plugin threads never
// synchronise through the double (a data race in the core stays visible to
// ThreadSanitizer).
std::atomic<bool> g_anyActive{false};
}  // namespace

std::vector<Call> select(const std::vector<Call>& calls, const CallPredicate& pred) {
    std::vector<Call> out;
    for (const Call& c : calls)
        if (pred(c)) out.push_back(c);
    return out;
}

Journal::Journal() : m_state(new State) {
    std::lock_guard<std::mutex> guard(g_activeLock);
    g_active = this;
    g_anyActive.store(true, std::memory_order_relaxed);
}

Journal::~Journal() {
    {
        std::lock_guard<std::mutex> guard(g_activeLock);
        // An older journal that dies after a newer one took over must leave the newer one active.
        if (g_active == this) g_active = nullptr;
        g_anyActive.store(g_active != nullptr, std::memory_order_relaxed);
    }
    // Outside the block, yet no writer can still be in the state: record holds g_activeLock for
    // its whole append, and this journal is no longer the active one.
    delete m_state;
}

void Journal::record(Call call) {
    if (!g_anyActive.load(std::memory_order_relaxed)) return;
    // A thread ID the caller has already filled in is kept.
    call.tid = call.tid != 0 ? call.tid : threadId();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Taken before the locks, so two racing calls can carry times that run against their `order`.
    call.ns = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    // Held while adding, so that a journal never goes while a plugin writes
    // into it, and the order is the order of the calls.
    std::lock_guard<std::mutex> guard(g_activeLock);
    // The flag was read without the lock, so the journal may have gone since then.
    if (g_active == nullptr) return;
    std::lock_guard<std::mutex> inner(g_active->m_state->lock);
    // The size before the push is the zero-based position: the first call gets 0.
    call.order = g_active->m_state->calls.size();
    g_active->m_state->calls.push_back(std::move(call));
}

std::vector<Call> Journal::all() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->calls;
}

// Filters a copy, so `pred` runs without the journal's lock here, unlike in count.
std::vector<Call> Journal::where(const CallPredicate& pred) const { return select(all(), pred); }

// `pred` runs under the journal's lock, which is not recursive, so it must not call back into this
// journal.
size_t Journal::count(const CallPredicate& pred) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<size_t>(std::count_if(m_state->calls.begin(), m_state->calls.end(), pred));
}

std::vector<Call> Journal::deliveriesIn(const std::vector<Call>& calls, const std::string& prefix,
                                        const std::string& plugin) {
    // An empty prefix matches every delivery, including tagged ones, whose `bytes` are empty.
    return select(calls, [&](const Call& c) {
        return c.delivery() && (plugin.empty() || c.plugin == plugin) && c.startsWith(prefix);
    });
}

std::vector<Call> Journal::deliveries(const std::string& prefix, const std::string& plugin) const {
    return deliveriesIn(all(), prefix, plugin);
}

std::vector<Sending> Journal::sendsIn(const std::vector<Call>& calls, const std::string& plugin,
                                      const std::optional<std::string>& in) {
    std::vector<Sending> out;
    // Maps a serial to an index in `out`. An index stays good when the vector grows, where a
    // pointer would not. For Send 7, Send 8, Sent 8, Sent 7 the result is 7 then 8, each with its
    // own Sent.
    std::map<uint64_t, size_t> open;
    for (const Call& c : calls) {
        if (!plugin.empty() && c.plugin != plugin) continue;
        // Cannot split a pair, because Plugin::send gives the Send and its Sent the same `in`.
        if (in && c.in != *in) continue;
        if (c.entry == "Send") {
            open[c.serial] = out.size();
            out.push_back({c, std::nullopt});
        } else if (c.entry == "Sent") {
            // A Sent whose Send is not among the calls is dropped, as when the journal became
            // active between the two.
            if (auto it = open.find(c.serial); it != open.end()) out[it->second].sent = c;
        }
    }
    return out;
}

std::vector<Sending> Journal::sends(const std::string& plugin, const std::optional<std::string>& in) const {
    return sendsIn(all(), plugin, in);
}

bool Journal::waitFor(const std::function<bool(const std::vector<Call>&)>& done,
                      std::chrono::milliseconds timeout) const {
    // Polls, so that a long run is not looked at once per call.
    return vrv::pollUntil(vrv::deadlineIn(timeout), 2, [&] {
        // `done` sees the live list, not a copy, so the lock is held for as long as it runs.
        std::lock_guard<std::mutex> guard(m_state->lock);
        return done(m_state->calls);
    });
}

bool Journal::waitForCount(const CallPredicate& pred, size_t n) const {
    return waitFor([&](const std::vector<Call>& calls) {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), pred)) >= n;
    });
}

bool Journal::waitForDeliveries(const std::string& prefix, const std::string& plugin, size_t n) const {
    return waitFor(
        [&](const std::vector<Call>& calls) { return deliveriesIn(calls, prefix, plugin).size() >= n; });
}

bool Journal::waitForSent(const std::string& plugin, const std::optional<std::string>& in, size_t n) const {
    return waitFor([&](const std::vector<Call>& calls) {
        // The plugin name must match exactly here: an empty one does not stand for every plugin,
        // as it does in sends().
        size_t count = 0;
        for (const Call& c : calls)
            count += c.entry == "Sent" && c.plugin == plugin && (!in || c.in == *in) ? 1 : 0;
        return count >= n;
    });
}

// ---- plugin ----------------------------------------------------------------

Plugin& Plugin::allServices(uint32_t mask) {
    std::fill(std::begin(services), std::end(services), mask);
    return *this;
}

Plugin& Plugin::takeEverything() {
    acceptsRead = true;
    acceptsWrite = true;
    return allServices(0xFFFFFFFFu);
}

int32_t Plugin::send(const _PlugInEvent& e) const {
    // One counter for all plugins, so a serial is unique in the process. The first is 1, which
    // leaves 0 for calls that are not sends.
    static std::atomic<uint64_t> serials{0};
    Call begin = eventCall(m_name, "Send", e);
    // Relaxed: the serial only pairs a Send with its Sent, and must not order
    // the sending threads.
    begin.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    Call end;
    end.plugin = m_name;
    end.entry = "Sent";
    // Read before the call, like the Send's, so both name the entry point the send was made from.
    end.in = t_entry;
    end.serial = begin.serial;
    // Recorded before the call, so whatever the core does on this thread during the send stands
    // between Send and Sent in the journal.
    Journal::record(std::move(begin));
    // The status starts as a marker value, so a core that returns without writing one can be told
    // from a core that wrote one.
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    // The pointer is read afresh for each send, so a send after a reload uses the new callback.
    // The object must be attached and the copy loaded by then.
    const int32_t rc = __atomic_load_n(&m_plugin->send, __ATOMIC_ACQUIRE)(&e, &result);
    end.status = result.status;
    end.result = rc;
    Journal::record(std::move(end));
    // The return code goes into the journal only; the caller gets the status.
    return result.status;
}

// Takes the event by value because its data and length are replaced; the caller's record stays as
// it was.
int32_t Plugin::send(_PlugInEvent e, const std::string& data) const {
    std::vector<char> buffer(data.begin(), data.end());
    // Empty data is sent as a null pointer with length 0.
    e.data = buffer.empty() ? nullptr : buffer.data();
    e.length = static_cast<uint32_t>(buffer.size());
    const int32_t status = send(e);
    std::fill(buffer.begin(), buffer.end(), char(0xEE));
    return status;
}

_PlugInEvent Plugin::event(uint32_t flags, uint32_t eventClass, uint32_t cookie) const {
    return kit::event(id, flags, eventClass, cookie);
}

int32_t Plugin::release(const void* data) const {
    // The buffer is named by its pointer alone; the length stays 0, so the journal's Send has no
    // bytes for it.
    _PlugInEvent e = kit::event(id, PE_RELEASE, 0);
    e.data = const_cast<void*>(data);
    return send(e);
}

std::vector<Call> Plugin::deliveries() const {
    std::vector<Call> out;
    // Held through the whole loop, so the journal cannot be destroyed while its calls are read.
    std::lock_guard<std::mutex> guard(g_activeLock);
    if (g_active == nullptr) return out;
    std::lock_guard<std::mutex> inner(g_active->m_state->lock);
    for (const Call& c : g_active->m_state->calls)
        if (c.plugin == m_name && c.delivery()) out.push_back(c);
    return out;
}

size_t Plugin::calls(const std::string& entry) const {
    size_t n = 0;
    std::lock_guard<std::mutex> guard(g_activeLock);
    if (g_active == nullptr) return 0;
    std::lock_guard<std::mutex> inner(g_active->m_state->lock);
    for (const Call& c : g_active->m_state->calls) n += c.plugin == m_name && c.entry == entry ? 1 : 0;
    return n;
}

void Plugin::attach(TrampolinePlugin* plugin, const std::string& name) {
    m_plugin = plugin;
    m_name = name;
    plugin->context = this;
    // Stored last and with release order, so a thread that loads the handler with acquire order
    // also sees the context and the name set above.
    __atomic_store_n(&plugin->handler, &Plugin::dispatch, __ATOMIC_RELEASE);
}

int32_t Plugin::dispatch(TrampolinePlugin* self, PlugInEntry entry, void* in, void* out) {
    auto* p = static_cast<Plugin*>(self->context);
    const char* name = entry < PLUGIN_ENTRY_COUNT ? kEntryNames[entry] : "?";
    Call c;
    c.plugin = p->m_name;
    c.entry = name;
    // Covers the callables below, so a send made from one of them is journalled with this entry
    // point as its `in`.
    InEntry inside(name);
    if (p->entered) p->entered(entry, in, out);
    switch (entry) {
        case PLUGIN_ENTRY_LOAD: {
            auto& o = *static_cast<PlugInLoadOut*>(out);
            o.id = p->id;
            std::copy(std::begin(p->services), std::end(p->services), std::begin(o.services));
            o.acceptsRead = p->acceptsRead;
            o.acceptsWrite = p->acceptsWrite;
            o.startThread = p->startThread;
            // The answers are already in the record, and `load` runs after this, so it has the
            // last word on them.
            Journal::record(std::move(c));
            return p->load ? p->load(o) : 0;
        }
        case PLUGIN_ENTRY_OPEN:
            Journal::record(std::move(c));
            return p->open ? p->open() : 0;
        case PLUGIN_ENTRY_CLOSE:
            Journal::record(std::move(c));
            if (p->close) p->close();
            return 0;
        case PLUGIN_ENTRY_UNLOAD:
            Journal::record(std::move(c));
            if (p->unload) p->unload();
            return 0;
        case PLUGIN_ENTRY_READ: {
            const auto& r = *static_cast<const PlugInReadIn*>(in);
            c.threaded = r.threaded;
            c.cookie = r.replyCookie;
            c.startup = r.replyCookie == 0 && r.data == nullptr && r.length == 0;
            describeData(c, r.data, r.length);
            // Built before `c` is moved away, since it copies the cookie and the start-up mark. It
            // is recorded only after `read` returns, so a Read without a Return is one that is
            // still inside the callable.
            Call back;
            back.plugin = p->m_name;
            back.entry = "Return";
            back.in = name;
            back.cookie = c.cookie;
            back.startup = c.startup;
            Journal::record(std::move(c));
            if (p->read) p->read(r);
            Journal::record(std::move(back));
            return 0;
        }
        case PLUGIN_ENTRY_WRITE: {
            const auto& w = *static_cast<const PlugInWriteIn*>(in);
            c.threaded = w.threaded;
            describeEvent(c, w);
            // Recorded as a copy, because `deliver` still needs `c`. The thread ID, time and order
            // are filled in on the journal's copy only, so `deliver` sees them as 0.
            Journal::record(c);
            // Without a `deliver` callable nothing is kept. After true, the plugin has to give the
            // buffer back later through release().
            static_cast<PlugInWriteOut*>(out)->keepData = p->deliver && p->deliver(c);
            return 0;
        }
        case PLUGIN_ENTRY_IOCTL: {
            const auto& i = *static_cast<const PlugInIoctlIn*>(in);
            c.request = i.request;
            describeData(c, i.block.data, i.block.length);
            // Only this request gets a Return; requests that deliver an event go to `deliver`
            // below.
            if (i.request == PE_IOCTL_START) {
                Call back;
                back.plugin = p->m_name;
                back.entry = "Return";
                back.in = name;
                Journal::record(std::move(c));
                if (p->start) p->start(i);
                Journal::record(std::move(back));
                return 0;
            }
            Journal::record(c);
            static_cast<PlugInIoctlOut*>(out)->keepData = p->deliver && p->deliver(c);
            return 0;
        }
        // Seek has no case of its own and ends here: it is recorded, the out-record is left alone
        // and 0 goes back.
        default:
            Journal::record(std::move(c));
            return 0;
    }
}

// ---- tools of the plugins' callables ---------------------------------------

void Gate::open(unsigned n) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Openings add up even when nobody waits: open(2) beforehand lets the next two passes through
    // at once.
    m_openings += n;
    m_changed.notify_all();
}

void Gate::shut() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shut = true;
    m_changed.notify_all();
}

bool Gate::pass() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_shut || m_openings > 0; });
    // Openings left over are used up even after the shut: after open(2) and shut(), two passes
    // return true and the third returns false.
    if (m_openings == 0) return false;
    --m_openings;
    return true;
}

void Releaser::start() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = false;
    // The previous thread must have been joined by stop(), since assigning to a joinable
    // std::thread ends the program. The new thread waits for m_lock until this function returns.
    m_thread = std::thread([this] { run(); });
}

bool Releaser::keep(const void* data) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Works without a running thread too; the buffer then waits for start() or stop().
    m_kept.push_back(data);
    m_changed.notify_all();
    return true;
}

void Releaser::run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [&] { return m_stopping || !m_kept.empty(); });
        // Leaves only once the queue is empty, so after a stop the thread still gives back what is
        // queued, with the lag before each.
        if (m_kept.empty()) return;
        const void* data = m_kept.front();
        m_kept.pop_front();
        // Released for the pause and the send, so that plugin threads can go on handing over
        // buffers, even from a call the release itself brings about.
        guard.unlock();
        if (m_lag.count() > 0) std::this_thread::sleep_for(m_lag);
        m_plugin.release(data);
        guard.lock();
    }
}

void Releaser::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_changed.notify_all();
    }
    // Joined without the lock, which run() needs in order to finish.
    if (m_thread.joinable()) m_thread.join();
    // What came after the thread's last look.
    for (;;) {
        // This part takes no lag. It also covers a Releaser that was never started, and a second
        // stop() finds nothing to do.
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_kept.empty()) return;
        const void* data = m_kept.front();
        m_kept.pop_front();
        guard.unlock();
        m_plugin.release(data);
    }
}

// ---- copies ----------------------------------------------------------------

namespace {
// The Plugins of the copies that only the core maps, by file name.
std::mutex g_unheldLock;
// Borrowed pointers: the Plugins belong to a Trampolines, which removes its names before they are
// destroyed.
std::map<std::string, Plugin*> g_unheld;  // under g_unheldLock

std::string baseName(const std::string& path) {
    // "/a/plugins/x.so" gives "x.so"; a path without a slash is returned whole.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

Trampolines::~Trampolines() {
    {
        std::lock_guard<std::mutex> guard(g_unheldLock);
        // Done first, so that a copy loading later cannot find a Plugin that is about to go.
        for (const std::string& name : m_registered) g_unheld.erase(name);
    }
    for (void* handle : m_handles) dlclose(handle);
}

std::string Trampolines::build(Build build) {
    return build == Build::NoSeek     ? TRAMPOLINE_NO_SEEK_BUILD
           : build == Build::OnlyLoad ? TRAMPOLINE_ONLY_LOAD_BUILD
                                      : TRAMPOLINE_BUILD;
}

Plugin& Trampolines::add(const std::string& name, uint32_t id, Held held, Build build) {
    const std::string path = m_install.addPluginFile(Trampolines::build(build), name);
    // A deque never moves its elements when it grows at the end, so references handed out earlier
    // stay good, as do the pointers in g_unheld and in the copies.
    Plugin& plugin = m_plugins.emplace_back();
    plugin.id = id;
    if (held == Held::ByTheCore) {
        // The copy is not opened here, so m_plugin stays null until trampoline_attach runs at the
        // Load; sending before that is not possible.
        plugin.m_name = name;
        std::lock_guard<std::mutex> guard(g_unheldLock);
        g_unheld[name] = &plugin;
        m_registered.push_back(name);
        return plugin;
    }
    plugin.attach(openTrampoline(path, m_handles), name);
    return plugin;
}

TrampolinePlugin* openTrampoline(const std::string& path, std::vector<void*>& handles) {
    // RTLD_LOCAL keeps each copy's symbols to itself, as all copies export the same names.
    // RTLD_NOW makes an unresolved function fail here and not at its first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::abort();
    }
    handles.push_back(handle);
    auto state = reinterpret_cast<TrampolineStateFn>(dlsym(handle, "trampoline_state"));
    if (state == nullptr) std::abort();
    return state();
}

_PlugInEvent event(uint32_t sourceId, uint32_t flags, uint32_t eventClass, uint32_t cookie) {
    _PlugInEvent e = PE_RECORD_INIT(_PlugInEvent);
    e.sourceId = sourceId;
    e.flags = flags;
    e.eventClass = eventClass;
    e.replyCookie = cookie;
    return e;
}

}  // namespace kit

// Called by a copy that only the core maps, at its Load.
extern "C" __attribute__((visibility("default"), used)) void trampoline_attach(TrampolinePlugin* self,
                                                                               const char* path) {
    // Held during the attach, so that ~Trampolines cannot remove and destroy the Plugin halfway
    // through.
    std::lock_guard<std::mutex> guard(kit::g_unheldLock);
    const auto it = kit::g_unheld.find(kit::baseName(path));
    // A copy whose file name is not registered is left unattached.
    if (it != kit::g_unheld.end()) it->second->attach(self, it->first);
}
