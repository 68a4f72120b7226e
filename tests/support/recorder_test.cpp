// SPDX-License-Identifier: MIT
// The recorder driven directly, without the service: the daemon runs rely
// on a copy answering Load, sending and keeping as its settings say, and on
// its log telling what it received, so a copy is loaded here with dlopen
// and its entry points called by the test, with the test's own callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vurevevuvo/plugin.h>

#include "kit.h"
#include "recorder_log.h"
#include "temp_install.h"

namespace {

using kit::Call;

// What a copy sent through the callback, copied while it was valid.
struct Received {
    // After the callback has returned, the `data` pointer in this copy serves for comparing
    // addresses only; the bytes are in the string.
    _PlugInEvent event;
    std::string data;
};
std::mutex g_lock;
std::vector<Received> g_received;  // under g_lock
int32_t g_status = PE_OK;          // what the callback answers

int32_t callback(const _PlugInEvent* event, PlugInEventResult* result) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Built from pointer and length, so the data may contain null bytes; a null pointer becomes an
    // empty string.
    Received r{*event, event->data ? std::string(static_cast<const char*>(event->data), event->length) : ""};
    g_received.push_back(r);
    // The answer goes out both in the result record and as the return value.
    result->status = g_status;
    return g_status;
}

// Returns a copy, so a test can walk through the events without holding the lock.
std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_received;
}

// One copy with its settings, opened in this process.
class RecorderTest : public ::testing::Test {
  protected:
    // RTLD_LOCAL keeps common names such as Load and Open out of the global symbol lookup; Enter
    // finds them through the handle instead.
    void Install(const kit::RecorderSettings& settings) {
        m_handle =
            dlopen(kit::installRecorder(m_dir.path(), "copy.so", settings).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
    }
    // The events and the answer are globals that outlive the fixture. Without this reset, a test
    // that leaves g_status at PE_NOT_ADMITTED would change the answers in the next one.
    void TearDown() override {
        if (m_handle) dlclose(m_handle);
        std::lock_guard<std::mutex> guard(g_lock);
        g_received.clear();
        g_status = PE_OK;
    }
    // A missing entry point gives -1, so the helpers that expect 0 report a failure instead of
    // calling a null pointer.
    int32_t Enter(const char* entry, void* in, void* out) {
        const auto fn = reinterpret_cast<PlugInEntryPoint>(dlsym(m_handle, entry));
        return fn ? fn(in, out) : -1;
    }
    // The one place where a copy is handed the callback, so the tests call it before any other
    // entry point.
    PlugInLoadOut Load() {
        PlugInLoadIn in = PE_RECORD_INIT(PlugInLoadIn);
        in.eventCallback = callback;
        PlugInLoadOut out = PE_RECORD_INIT(PlugInLoadOut);
        EXPECT_EQ(Enter("Load", &in, &out), 0);
        return out;
    }
    void Open() {
        PlugInOpenIn in = PE_RECORD_INIT(PlugInOpenIn);
        PlugInOpenOut out = PE_RECORD_INIT(PlugInOpenOut);
        EXPECT_EQ(Enter("Open", &in, &out), 0);
    }
    void Close() {
        PlugInCloseIn in = PE_RECORD_INIT(PlugInCloseIn);
        PlugInCloseOut out = PE_RECORD_INIT(PlugInCloseOut);
        EXPECT_EQ(Enter("Close", &in, &out), 0);
    }
    // A Write of `data`; returns keepData.
    uint32_t Write(std::string& data) {
        PlugInWriteIn in = PE_RECORD_INIT(PlugInWriteIn);
        in.sourceId = 0x77;
        in.flags = PE_SELECT_3;
        in.eventClass = 0x4;
        // Passes the caller's own buffer, not a copy. With keepWrites the plugin holds on to this
        // address until Close, so the string must live and stay unchanged until then.
        in.data = data.data();
        in.length = static_cast<uint32_t>(data.size());
        PlugInWriteOut out = PE_RECORD_INIT(PlugInWriteOut);
        EXPECT_EQ(Enter("Write", &in, &out), 0);
        return out.keepData;
    }
    // The tests set no log path, so copy.so writes to the default file beside it.
    std::vector<Call> Log() const { return kit::readLog(m_dir / "copy.log"); }

    kit::TempDir m_dir;
    void* m_handle = nullptr;
};

TEST_F(RecorderTest, AnswersLoadAsItsSettingsSayAndWritesDownTheCall) {
    // Masks 1 to 9 are all different, so a shifted or swapped entry in `services` would show.
    // acceptsWrite stays off while acceptsRead is on, which tells the two answers apart.
    Install({.id = 0x42,
             .services = {1, 2, 3, 4, 5, 6, 7, 8, 9},
             .acceptsRead = true,
             .startThread = true,
             .loadError = 5});
    const PlugInLoadOut out = Load();
    EXPECT_EQ(out.id, 0x42u);
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) EXPECT_EQ(out.services[k], static_cast<uint32_t>(k + 1)) << k;
    EXPECT_EQ(out.acceptsRead, 1);
    EXPECT_EQ(out.acceptsWrite, 0);
    EXPECT_EQ(out.startThread, 1);
    // The refusal travels in the record: the helper still expects Load itself to return 0, and the
    // call is logged like any other.
    EXPECT_EQ(out.error, 5);
    const std::vector<Call> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].entry, "Load");
    EXPECT_EQ(log[0].plugin, "copy.so");
    EXPECT_EQ(log[0].tid, kit::currentTid());
}

// Each point's events in the order written, with their words and data; the
// first Write's only once; each Sent with the status the callback gave.
TEST_F(RecorderTest, SendsItsEventsAtTheirPointsInOrder) {
    Install(
        {.id = 0x42,
         .atLoad = {.events = {{.flags = PE_SELECT_2, .eventClass = 0x1}}},
         .atOpen = {.events = {{.flags = PE_SELECT_3, .eventClass = 0x4, .data = "frame0"},
                               {.flags = PE_SELECT_1,
                                .eventClass = PE_VIDEO_CLASS,
                                .mark = 1,
                                .data = "with blanks",
                                .source = 0}}},
         .atFirstWrite = {.events = {{.flags = PE_SELECT_7, .eventClass = PE_TEXT_CLASS, .data = "late"}}}});
    Load();
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].event.sourceId, 0x42u);
    EXPECT_EQ(received()[0].event.flags, PE_SELECT_2);
    EXPECT_EQ(received()[0].event.data, nullptr);
    // Changed between Load and Open, so the event from Load is logged with PE_OK and the next with
    // PE_NOT_ADMITTED: each Sent entry must carry the answer to its own event.
    g_status = PE_NOT_ADMITTED;
    Open();
    const std::vector<Received> opened = received();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1].data, "frame0");
    EXPECT_EQ(opened[1].event.eventClass, 0x4u);
    // A source of 0 that was set explicitly must come through as 0 and not fall back to the copy's
    // ID 0x42.
    EXPECT_EQ(opened[2].event.sourceId, 0u);
    EXPECT_EQ(opened[2].event.startMark, 1);
    EXPECT_EQ(opened[2].data, "with blanks");
    std::string data = "in";
    // Two Writes, of which only the first sends: one event from Load, two from Open and one from
    // here make the four expected below.
    EXPECT_EQ(Write(data), 0u);
    EXPECT_EQ(Write(data), 0u);
    Close();
    ASSERT_EQ(received().size(), 4u);
    EXPECT_EQ(received()[3].data, "late");

    std::vector<std::string> entries;
    // Only a Sent entry gets a blank and its data appended, so the event from Load, which has no
    // data, appears as "Sent " with the blank at its end.
    for (const Call& c : Log()) entries.push_back(c.entry + (c.entry == "Sent" ? " " + c.bytes : ""));
    // The entry of a call stands before the Sent entries it causes, and the second Write is
    // followed by none.
    EXPECT_EQ(entries, (std::vector<std::string>{"Load", "Sent ", "Open", "Sent frame0", "Sent with blanks",
                                                 "Write", "Sent late", "Write", "Close"}));
    std::vector<Call> sent;
    for (const Call& c : Log())
        if (c.entry == "Sent") sent.push_back(c);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].status, PE_OK);
    EXPECT_EQ(sent[1].status, PE_NOT_ADMITTED);
    EXPECT_EQ(sent[2].sourceId, 0u);
}

TEST_F(RecorderTest, KeepsEveryWriteAndGivesItBackAtClose) {
    Install({.id = 0x42, .keepWrites = true});
    Load();
    Open();
    std::string first = "one", second = "two";
    EXPECT_EQ(Write(first), 1u);
    EXPECT_EQ(Write(second), 1u);
    // Nothing may be given back before Close, so both releases checked below come from there.
    EXPECT_TRUE(received().empty());
    Close();
    const std::vector<Received> releases = received();
    ASSERT_EQ(releases.size(), 2u);
    std::vector<const void*> given;
    for (const Received& r : releases) {
        EXPECT_EQ(r.event.flags, PE_RELEASE);
        EXPECT_EQ(r.event.sourceId, 0x42u);
        given.push_back(r.event.data);
    }
    // Compares addresses, not contents, because a release must name the very buffer that was
    // written. The buffer kept last comes back first: "two", then "one".
    EXPECT_EQ(given, (std::vector<const void*>{second.data(), first.data()}));
}

}  // namespace
