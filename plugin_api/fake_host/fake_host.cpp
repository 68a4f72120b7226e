// SPDX-License-Identifier: MIT
#include "vurevevuvo/fake_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#if defined(__clang__)
#define FH_ANNOTATE(x) __attribute__((x))
#else
// Other compilers see no attributes at all, so the locking rules below are checked only by clang.
#define FH_ANNOTATE(x)
#endif
#define FH_CAPABILITY FH_ANNOTATE(capability("mutex"))
#define FH_GUARDED_BY(m) FH_ANNOTATE(guarded_by(m))
#define FH_ACQUIRE() FH_ANNOTATE(acquire_capability())
#define FH_RELEASE() FH_ANNOTATE(release_capability())
#define FH_SCOPED FH_ANNOTATE(scoped_lockable)
#define FH_ACQUIRE_SCOPED(m) FH_ANNOTATE(acquire_capability(m))
#define FH_RELEASE_SCOPED() FH_ANNOTATE(release_capability())
#define FH_REQUIRES(m) FH_ANNOTATE(requires_capability(m))

namespace vurevevuvo {
namespace {

// std::mutex with the annotations that clang's thread-safety analysis reads.
class FH_CAPABILITY Mutex {
  public:
    void lock() FH_ACQUIRE() { m_mutex.lock(); }
    void unlock() FH_RELEASE() { m_mutex.unlock(); }
    std::mutex& native() { return m_mutex; }

  private:
    std::mutex m_mutex;
};

// Wraps a unique_lock rather than a lock_guard because waitUntil hands it to a condition variable,
// which has to unlock and relock it.
class FH_SCOPED Lock {
  public:
    explicit Lock(Mutex& mutex) FH_ACQUIRE_SCOPED(mutex) : m_lock(mutex.native()) {}
    // Empty on purpose: the member m_lock unlocks, and the destructor is written out only to carry
    // the annotation.
    ~Lock() FH_RELEASE_SCOPED() {}
    std::unique_lock<std::mutex>& native() { return m_lock; }

  private:
    std::unique_lock<std::mutex> m_lock;
};

std::mutex g_currentLock;
std::shared_ptr<FakeHost::State> g_current;  // the newest host; guarded by g_currentLock

}  // namespace

// What a host knows, held by shared_ptr so that an event call in progress can outlast the
// FakeHost. Plugin threads come in through take; tests read through the FakeHost methods. Both
// sides hold lock for the annotated fields.
struct FakeHost::State {
    ~State();

    mutable Mutex lock;
    mutable std::condition_variable changed;
    std::vector<SentEvent> sent FH_GUARDED_BY(lock);
    std::shared_ptr<Answer> answer FH_GUARDED_BY(lock);  // the one object, state and all
    int32_t status FH_GUARDED_BY(lock) = PE_OK;
    // Host buffers a plugin kept, by address: the IDs that hold each.
    std::map<const void*, std::vector<uint32_t>> kept FH_GUARDED_BY(lock);
    std::vector<std::string> problems FH_GUARDED_BY(lock);

    // Removes one hold of the sender and frees the buffer when the last hold goes. A release
    // without a matching hold changes nothing and is noted in problems, where a test can find it.
    void release(const _PlugInEvent& event) FH_REQUIRES(lock) {
        auto it = kept.find(event.data);
        auto holder = it == kept.end() ? std::vector<uint32_t>::iterator()
                                       : std::find(it->second.begin(), it->second.end(), event.sourceId);
        // The order of the tests matters: for an unknown buffer, holder is an empty iterator that
        // must not be compared.
        if (it == kept.end() || holder == it->second.end()) {
            std::ostringstream text;
            text << "release of buffer " << event.data << " by 0x" << std::hex << event.sourceId
                 << ", which does not hold it";
            problems.push_back(text.str());
            return;
        }
        it->second.erase(holder);
        if (it->second.empty()) {
            // Freed before the erase, since the address is the key of the entry that goes away.
            std::free(const_cast<void*>(it->first));
            kept.erase(it);
        }
    }

    // The record as the fake host takes it: copied, answered, recorded.
    void take(const _PlugInEvent& event, PlugInEventResult* result) {
        SentEvent sentEvent;
        // This copies the data pointer, not the bytes, and the sender may reuse its memory after
        // the call; hence the separate copy below.
        std::memcpy(&sentEvent.event, &event, sizeof event);
        // In a release, data is the address of a kept buffer and not a payload, so no bytes are
        // recorded for it.
        if (event.data != nullptr && event.length != 0 && event.flags != PE_RELEASE) {
            const auto* bytes = static_cast<const uint8_t*>(event.data);
            sentEvent.data.assign(bytes, bytes + event.length);
        }
        sentEvent.thread = std::this_thread::get_id();
        std::shared_ptr<Answer> chosen;
        int32_t status = PE_OK;
        {
            Lock guard(lock);
            // Only the pointer is copied under the lock. The answer then runs without it, so it
            // may call methods of the host that lock, and replacing the answer meanwhile does not
            // destroy the one in use. Events from several threads can be in the same answer at
            // once.
            chosen = answer;
            status = this->status;
        }
        if (chosen) status = (*chosen)(sentEvent);
        sentEvent.status = status;
        {
            Lock guard(lock);
            // The hold goes before the event is recorded, under one lock, so a test that sees the
            // release in sent also sees its effect on keptBuffers. A release answered with another
            // status leaves the hold in place.
            if (sentEvent.isRelease() && status == PE_OK) release(event);
            sent.push_back(std::move(sentEvent));
        }
        changed.notify_all();
        // Written after the waiters are woken: a test may see the event before the sender has its
        // status.
        if (result != nullptr) result->status = status;
    }
};

namespace {

// The fake host's event entry: the one that plugins get in Load and find by
// name. It works on a reference to the host's state taken under the lock, so
// a host destroyed meanwhile is not used after it has gone. Nothing may
// escape into the plugin's thread.
int32_t fakeHostEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    if (event == nullptr) return 0;
    try {
        std::shared_ptr<FakeHost::State> state;
        {
            std::lock_guard<std::mutex> guard(g_currentLock);
            state = g_current;
        }
        if (!state) {
            // With no host alive the sender is told that the service is going down, and nothing is
            // recorded.
            if (result != nullptr) result->status = PE_STOPPING;
            return 0;
        }
        state->take(*event, result);
    } catch (...) {
        // Covers a failed allocation as well as an exception thrown by the test's answer.
        if (result != nullptr) result->status = PE_NO_MEMORY;
    }
    return 0;
}

}  // namespace

FakeHost::FakeHost() : m_state(std::make_shared<State>()) {
    std::lock_guard<std::mutex> guard(g_currentLock);
    // The event call carries no host, so the newest one gets the events of all plugins, including
    // those made with an older host.
    g_current = m_state;
}

FakeHost::~FakeHost() {
    std::lock_guard<std::mutex> guard(g_currentLock);
    // An older host that is destroyed after a newer one was made must not unset the newer one.
    if (g_current == m_state) g_current.reset();
}

FakeHost::State::~State() {
    // Frees what was still held at the end, so a buffer a plugin kept is not valid beyond the
    // host's state.
    for (auto& buffer : kept) std::free(const_cast<void*>(buffer.first));
}

void FakeHost::answer(int32_t status) {
    Lock guard(m_state->lock);
    // take prefers an answer function to the fixed status, so the function has to go for the
    // status to count.
    m_state->answer = nullptr;
    m_state->status = status;
}

void FakeHost::answer(Answer answer) {
    Lock guard(m_state->lock);
    // An empty function is stored as null; events then get the last fixed status instead of a call
    // that would throw.
    m_state->answer = answer ? std::make_shared<Answer>(std::move(answer)) : nullptr;
}

std::vector<SentEvent> FakeHost::sent() const {
    Lock guard(m_state->lock);
    // A copy made under the lock, so the caller can walk through it while plugin threads go on
    // sending.
    return m_state->sent;
}

size_t FakeHost::sentCount() const {
    Lock guard(m_state->lock);
    return m_state->sent.size();
}

bool FakeHost::waitForSent(size_t count, std::chrono::milliseconds deadline) const {
    return waitUntil([count](const std::vector<SentEvent>& sent) { return sent.size() >= count; }, deadline);
}

// Tests the condition once at the start and again after each wake-up. It runs done with the lock
// held, so done must look only at the vector it is given: calling sentCount or another locking
// method from it would deadlock.
bool FakeHost::waitUntil(const std::function<bool(const std::vector<SentEvent>&)>& done,
                         std::chrono::milliseconds deadline) const {
    // Fixed once, so a stream of events that do not meet the condition cannot push the deadline
    // back.
    const auto until = std::chrono::steady_clock::now() + deadline;
    Lock guard(m_state->lock);
    while (!done(m_state->sent)) {
        if (m_state->changed.wait_until(guard.native(), until) == std::cv_status::timeout) {
            // An event may arrive just as the time runs out, so the condition gets a last look.
            return done(m_state->sent);
        }
    }
    return true;
}

void FakeHost::clearSent() {
    Lock guard(m_state->lock);
    // Only the record of events goes. Holds and problems stay, and waitForSent counts from zero
    // again.
    m_state->sent.clear();
}

size_t FakeHost::keptBuffers() const {
    Lock guard(m_state->lock);
    return m_state->kept.size();
}

std::vector<std::string> FakeHost::problems() const {
    Lock guard(m_state->lock);
    return m_state->problems;
}

// The same function a plugin finds by name, so both ways of sending end in the same host.
PlugInEventCallback FakeHost::callback() { return &FlatPluginEvent; }

void* FakeHost::copyData(const void* data, uint32_t length) {
    // Null stands for no data as well as for a failed allocation; the callers then pass length 0.
    if (data == nullptr || length == 0) return nullptr;
    void* copy = std::malloc(length);
    if (copy != nullptr) std::memcpy(copy, data, length);
    return copy;
}

// Pairs with delivered: lend before the entry point is called, delivered after it returns. The
// holder must be the ID the plugin uses as sourceId in its release, or release will not find the
// hold.
void* FakeHost::lend(const void* data, uint32_t length, uint32_t holder) {
    void* buffer = copyData(data, length);
    if (buffer == nullptr) return nullptr;
    Lock guard(m_state->lock);
    // As the service does: its own hold for the whole delivery, and the
    // receiver's taken before the call, so that a release sent from another
    // thread before the call returns finds it.
    m_state->kept[buffer] = {PE_CORE_ID, holder};
    return buffer;
}

// Ends the host's own hold, and the receiver's too unless it kept the buffer. Holders {PE_CORE_ID,
// id} become {id} when kept, and the buffer lives until the release. If the plugin already
// released it during the call, only PE_CORE_ID is left and the buffer is freed here.
void FakeHost::delivered(void* buffer, uint32_t holder, bool kept) {
    if (buffer == nullptr) return;
    Lock guard(m_state->lock);
    auto& holders = m_state->kept[buffer];
    auto drop = [&holders](uint32_t id) {
        auto it = std::find(holders.begin(), holders.end(), id);
        if (it != holders.end()) holders.erase(it);
    };
    if (!kept) drop(holder);
    drop(PE_CORE_ID);
    if (holders.empty()) {
        // Ends the life of the vector that holders refers to, so holders must not be used after
        // this.
        m_state->kept.erase(buffer);
        std::free(buffer);
    }
}

// One selector is enough: its bit must be set in flags and its mask must contain every bit of
// match. With match 0x5, a mask of 0x7 takes the event and a mask of 0x4 does not.
bool masksTake(const uint32_t (&services)[PE_SERVICE_MASKS], uint32_t flags, uint32_t match) {
    static const uint32_t selectors[PE_SERVICE_MASKS] = {PE_SELECT_1, PE_SELECT_2, PE_SELECT_3,
                                                         PE_SELECT_4, PE_SELECT_5, PE_SELECT_6,
                                                         PE_SELECT_7, PE_SELECT_8, PE_SELECT_9};
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) {
        if ((flags & selectors[k]) != 0 && (match & services[k]) == match) return true;
    }
    return false;
}

namespace {
#define VRV_ENTRY_NAME(INDEX, Name, Records) #Name,
// The names stand in the order of the PE_ENTRY_POINTS list and INDEX is ignored, so that order has
// to agree with the PLUGIN_ENTRY_ values used as indexes.
const char* const kEntryNames[PLUGIN_ENTRY_COUNT] = {PE_ENTRY_POINTS(VRV_ENTRY_NAME)};
#undef VRV_ENTRY_NAME
}  // namespace

Plugin::Plugin(FakeHost& host, const std::string& path) : m_host(host) {
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the plugin's symbols out of the libraries loaded later.
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        const char* why = dlerror();
        m_error = why != nullptr ? why : "dlopen failed: " + path;
        return;
    }
    for (int i = 0; i < PLUGIN_ENTRY_COUNT; ++i) {
        // An entry the library does not export stays null, which call reports as kMissing. Only
        // Load is required.
        m_entry[i] = reinterpret_cast<PlugInEntryPoint>(dlsym(m_library, kEntryNames[i]));
    }
    if (m_entry[PLUGIN_ENTRY_LOAD] == nullptr) {
        m_error = path + " exports no \"Load\" (hidden visibility, or C++ without extern \"C\"?)";
    }
}

Plugin::Plugin(FakeHost& host, const EntryPoints& entryPoints) : m_host(host), m_entry(entryPoints) {
    if (m_entry[PLUGIN_ENTRY_LOAD] == nullptr) m_error = "no Load entry point given";
}

Plugin::~Plugin() {
    // Neither Close nor Unload is called here. The test must have ended the plugin's threads
    // first, since their code may be unmapped now.
    if (m_library != nullptr) dlclose(m_library);
}

int32_t Plugin::call(PlugInEntry entry, void* in, void* out) {
    if (m_entry[entry] == nullptr) return kMissing;
    return m_entry[entry](in, out);
}

int32_t Plugin::load() {
    PlugInLoadIn in = pe_record<PlugInLoadIn>(PE_LOAD_IN_VERSION);
    in.core = &m_host;
    in.eventCallback = FakeHost::callback();
    // Reset before each Load and kept afterwards: its id names the holder of lent buffers, and
    // takesWrite and takesRequest read its masks. Load therefore comes before them.
    m_info = pe_record<PlugInLoadOut>(PE_RECORD_VERSION);
    m_loadResult = call(PLUGIN_ENTRY_LOAD, &in, &m_info);
    return m_loadResult;
}

int32_t Plugin::startThread() {
    PlugInIoctlIn in = pe_record<PlugInIoctlIn>(PE_RECORD_VERSION);
    in.request = PE_IOCTL_START;
    // The block is announced as a bare header, so this request brings no data and needs no lent
    // buffer.
    in.block.size = sizeof(PlugInBlockHeader);
    in.block.version = PE_RECORD_VERSION;
    PlugInIoctlOut out = pe_record<PlugInIoctlOut>(PE_RECORD_VERSION);
    out.request = PE_IOCTL_START;
    out.block = pe_record<PlugInBlockHeader>(PE_RECORD_VERSION);
    return call(PLUGIN_ENTRY_IOCTL, &in, &out);
}

int32_t Plugin::open() {
    PlugInOpenIn in = pe_record<PlugInOpenIn>(PE_RECORD_VERSION);
    PlugInOpenOut out = pe_record<PlugInOpenOut>(PE_RECORD_VERSION);
    return call(PLUGIN_ENTRY_OPEN, &in, &out);
}

int32_t Plugin::close() {
    PlugInCloseIn in = pe_record<PlugInCloseIn>(PE_RECORD_VERSION);
    PlugInCloseOut out = pe_record<PlugInCloseOut>(PE_RECORD_VERSION);
    return call(PLUGIN_ENTRY_CLOSE, &in, &out);
}

int32_t Plugin::unload() {
    PlugInUnloadIn in = pe_record<PlugInUnloadIn>(PE_RECORD_VERSION);
    PlugInUnloadOut out = pe_record<PlugInUnloadOut>(PE_RECORD_VERSION);
    return call(PLUGIN_ENTRY_UNLOAD, &in, &out);
}

Plugin::Delivery Plugin::write(const _PlugInEvent& event) {
    Delivery delivery;
    if (!has(PLUGIN_ENTRY_WRITE)) return delivery;
    PlugInWriteIn in = pe_record<PlugInWriteIn>(PE_RECORD_VERSION);
    // Every field from `length` on, as the event record has it.
    std::memcpy(&in.length, &event.length, sizeof event - offsetof(_PlugInEvent, length));
    void* buffer = m_host.lend(event.data, event.length, m_info.id);
    in.data = buffer;
    // Overwrites the copied length, so that the plugin does not get a length without a buffer.
    in.length = buffer != nullptr ? event.length : 0;
    PlugInWriteOut out = pe_record<PlugInWriteOut>(PE_RECORD_VERSION);
    delivery.result = call(PLUGIN_ENTRY_WRITE, &in, &out);
    delivery.keepData = out.keepData != 0;
    // Must follow the call, because keepData decides whether the plugin's hold stays.
    m_host.delivered(buffer, m_info.id, delivery.keepData);
    return delivery;
}

// Lends its data under the same rules as write, so a plugin may keep an Ioctl buffer too and
// release it later.
Plugin::Delivery Plugin::ioctl(uint32_t request, const void* data, uint32_t length) {
    Delivery delivery;
    if (!has(PLUGIN_ENTRY_IOCTL)) return delivery;
    void* buffer = m_host.lend(data, length, m_info.id);
    PlugInIoctlIn in = pe_record<PlugInIoctlIn>(PE_RECORD_VERSION);
    in.request = request;
    in.block = pe_record<PlugInDataBlock>(PE_RECORD_VERSION);
    in.block.length = buffer != nullptr ? length : 0;
    in.block.data = buffer;
    PlugInIoctlOut out = pe_record<PlugInIoctlOut>(PE_RECORD_VERSION);
    out.request = request;
    out.block = pe_record<PlugInBlockHeader>(PE_RECORD_VERSION);
    delivery.result = call(PLUGIN_ENTRY_IOCTL, &in, &out);
    delivery.keepData = out.keepData != 0;
    m_host.delivered(buffer, m_info.id, delivery.keepData);
    return delivery;
}

int32_t Plugin::read(const void* data, uint32_t length, uint32_t replyCookie) {
    if (!has(PLUGIN_ENTRY_READ)) return kMissing;
    // Unlike in write, this copy is not lent: it is freed when the Read returns, and a release of
    // it would be noted as a problem.
    std::unique_ptr<void, void (*)(void*)> copy(m_host.copyData(data, length), std::free);
    PlugInReadIn in = pe_record<PlugInReadIn>(PE_RECORD_VERSION);
    in.threaded = 1;
    in.length = copy ? length : 0;
    in.data = copy.get();
    in.replyCookie = replyCookie;
    PlugInReadOut out = pe_record<PlugInReadOut>(PE_RECORD_VERSION);
    return call(PLUGIN_ENTRY_READ, &in, &out);
}

bool Plugin::takesWrite(uint32_t flags, uint32_t eventClass) const {
    // Both are needed: without acceptsWrite, matching masks count for nothing.
    return m_info.acceptsWrite != 0 && masksTake(m_info.services, flags, PE_WRITE_MASK(eventClass));
}

bool Plugin::takesRequest(uint32_t flags, uint32_t eventClass) const {
    return m_info.acceptsRead != 0 && masksTake(m_info.services, flags, PE_REQUEST_MASK(eventClass));
}

}  // namespace vurevevuvo

// The service's event entry, by its name, for plugins that call it directly
// rather than through the address they got in Load.
extern "C" int32_t FlatPluginEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    // Exceptions are caught in fakeHostEvent, so none leaves through this C function into a
    // plugin.
    return vurevevuvo::fakeHostEvent(event, result);
}
