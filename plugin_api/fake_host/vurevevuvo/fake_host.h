/* SPDX-License-Identifier: MIT */
// A stand-in for the vurevevuvo service in a plugin's unit tests.
//
// FakeHost plays the service's side of the boundary: its FlatPluginEvent
// (the address a plugin gets in Load, and the symbol of that name) records a
// copy of every record a plugin sends, with a copy of its data, and answers
// with the status the test chose. Plugin drives one plugin's entry points as
// the service would call them, with records whose size and version are set
// and every other word zero: from a .so loaded with dlopen, or from entry
// points linked into the test.
//
//   vurevevuvo::FakeHost host;
//   vurevevuvo::Plugin plugin(host, "my_plugin.so");
//   ASSERT_TRUE(plugin.ok()) << plugin.error();
//   ASSERT_EQ(plugin.load(), 0);
//   plugin.open();
//   host.waitForSent(1);                      // the plugin's threads send
//   EXPECT_EQ(host.sent()[0].event.flags, PE_SELECT_1);
//   plugin.close();
//   plugin.unload();
//
// The fake host does no routing: it only records and answers. It keeps the
// service's buffer rules, so a test sees what the service would hold: the
// data of a Write or IOCTL is a host-owned copy, valid during the call; when
// the plugin sets keepData it stays allocated until the plugin sends a
// PE_RELEASE for it, and releases the fake host cannot match are listed in
// problems(). Request data for a Read is a private copy freed when Read
// returns.
//
// One FakeHost at a time per process: the newest one receives the events.
// Everything here may be called from any thread.
#ifndef VUREVEVUVO_FAKE_HOST_H
#define VUREVEVUVO_FAKE_HOST_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vurevevuvo/plugin.h>

namespace vurevevuvo {

// One record as a plugin sent it.
struct SentEvent {
    _PlugInEvent event;         // the record as it was; event.data is the sender's pointer
    std::vector<uint8_t> data;  // the `length` bytes at event.data (empty without data)
    std::thread::id thread;     // the thread that called FlatPluginEvent
    int32_t status = PE_OK;     // what the fake host answered

    std::string text() const { return std::string(data.begin(), data.end()); }
    bool isRelease() const { return event.flags == PE_RELEASE; }
    bool isCancel() const { return event.sourceId == 0 && event.flags == PE_CANCEL; }
    bool isRequest() const { return event.sourceId == 0 && !isCancel() && !isRelease(); }
    bool isReply() const { return event.sourceId != 0 && event.replyCookie != 0 && !isRelease(); }
};

class FakeHost {
  public:
    // Decides the status of one sent record; called on the sender's thread,
    // with no lock of the fake host held. The one function object given is
    // called for every record (its state lasts), on several threads at once
    // if the plugin sends from several.
    using Answer = std::function<int32_t(const SentEvent&)>;

    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The status for every record sent from now on (PE_OK at first).
    void answer(int32_t status);
    // A function that chooses the status of each record sent from now on.
    void answer(Answer answer);

    // Copies of the records sent so far, in the order they came.
    std::vector<SentEvent> sent() const;
    size_t sentCount() const;
    // Waits until at least `count` records have come, or the deadline has
    // passed; true when they came.
    bool waitForSent(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Waits until `done` holds for the records sent so far (checked at each
    // record), or the deadline has passed; true when it holds.
    bool waitUntil(const std::function<bool(const std::vector<SentEvent>&)>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Forgets the records sent so far (not the kept buffers).
    void clearSent();

    // Buffers that a plugin kept (keepData) and has not released yet (and,
    // during a Write or IOCTL, the one being delivered).
    size_t keptBuffers() const;
    // What a plugin did that the service would not accept, one line each:
    // a release of a buffer it does not hold, for example.
    std::vector<std::string> problems() const;

    // The address of the fake host's FlatPluginEvent, as PlugInLoadIn
    // carries it.
    static PlugInEventCallback callback();

    // For Plugin. copyData: a malloc'ed copy of `length` bytes (null for no
    // data). lend: such a copy, held by the host and by `holder` while it is
    // delivered to it; delivered: that delivery has returned, which kept the
    // buffer or not; the buffer is freed when no one holds it.
    static void* copyData(const void* data, uint32_t length);
    void* lend(const void* data, uint32_t length, uint32_t holder);
    void delivered(void* buffer, uint32_t holder, bool kept);

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

class Plugin {
  public:
    // The entry points of a plugin linked into the test; null where it has
    // none. In the order of PlugInEntry.
    using EntryPoints = std::array<PlugInEntryPoint, PLUGIN_ENTRY_COUNT>;

    // Loads the shared object with dlopen (RTLD_NOW | RTLD_LOCAL) and looks
    // up its entry points by name. ok() tells whether it could; error() why.
    Plugin(FakeHost& host, const std::string& path);
    Plugin(FakeHost& host, const EntryPoints& entryPoints);
    // Unloads a shared object (after Close and Unload, if the test made
    // them: the destructor calls no entry point).
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool ok() const { return m_entry[PLUGIN_ENTRY_LOAD] != nullptr; }
    const std::string& error() const { return m_error; }
    bool has(PlugInEntry entry) const { return m_entry[entry] != nullptr; }

    // The calls, each with a fresh pair of records. An entry point the
    // plugin lacks is not called and gives kMissing.
    static constexpr int32_t kMissing = INT32_MIN;

    // Load: the in-record carries the fake host's FlatPluginEvent. The
    // accepted answer is info(); accepted() applies the service's rule
    // (result 0 and error 0).
    int32_t load();
    const PlugInLoadOut& info() const { return m_info; }
    bool accepted() const { return m_loadResult == 0 && m_info.error == 0; }
    // IOCTL request 1, as the service makes it after Load when startThread
    // is set (here on the calling thread).
    int32_t startThread();
    int32_t open();
    int32_t close();
    int32_t unload();

    struct Delivery {
        int32_t result = kMissing;
        bool keepData = false;
    };
    // Write of `event` (its fields from `length` on, as the service passes
    // them), with its data copied into a host buffer.
    Delivery write(const _PlugInEvent& event);
    // IOCTL request 2 (PE_IOCTL_TARGETED) or 3 (PE_IOCTL_CONTROL) with a copy
    // of the data.
    Delivery ioctl(uint32_t request, const void* data, uint32_t length);
    // Read on the calling thread: a request Read with its data and cookie,
    // or the start-up Read with neither.
    int32_t read(const void* data, uint32_t length, uint32_t replyCookie);
    int32_t read(const std::string& data, uint32_t replyCookie) {
        return read(data.data(), static_cast<uint32_t>(data.size()), replyCookie);
    }

    // The service's matching rule applied to info(): would an event with
    // these flags and this class reach the plugin by Write (acceptsWrite
    // and a selected mask takes the Write match word), or start a Read on
    // it (acceptsRead and a selected mask takes the request match word)?
    bool takesWrite(uint32_t flags, uint32_t eventClass) const;
    bool takesRequest(uint32_t flags, uint32_t eventClass) const;

  private:
    int32_t call(PlugInEntry entry, void* in, void* out);

    FakeHost& m_host;
    void* m_library = nullptr;
    EntryPoints m_entry{};
    std::string m_error;
    PlugInLoadOut m_info = pe_record<PlugInLoadOut>(PE_RECORD_VERSION);
    int32_t m_loadResult = kMissing;
};

// The match rule of the service: true when, for one of the selector bits
// set in flags, the chosen mask of services contains every bit of match.
bool masksTake(const uint32_t (&services)[PE_SERVICE_MASKS], uint32_t flags, uint32_t match);

}  // namespace vurevevuvo

#endif  // VUREVEVUVO_FAKE_HOST_H
