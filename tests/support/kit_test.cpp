// SPDX-License-Identifier: MIT
// The kit plugin driven directly, without the core: every later test relies on
// the kit doing what its config says and reporting what it received, so its
// config language is checked here against a fake event entry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <vurevevuvo/plugin.h>

#include "kit.h"

namespace {

// Plugin copies are opened with dlopen and their entry points called with hand-filled records,
// with no core in between. Load hands each copy fakeEntry as its event callback, so whatever the
// copy sends is appended to g_sent, behind a lock because tests also call entry points from
// threads of their own. The tests then compare two views of a run: the events that arrived in
// g_sent and the records kit::Recorder collected from the copy. Load has to come before any call
// that may send, since it delivers the callback.
struct SentEvent {
    _PlugInEvent event;
    // Copied while the sender is still in its call; event.data keeps only the address, whose
    // contents may have changed by the time a test looks.
    std::string bytes;
};

std::mutex g_sentLock;
std::vector<SentEvent> g_sent;
std::atomic<int32_t> g_statusAfter{1000};  // status PE_NO_WAITER from this many events on

int32_t fakeEntry(const _PlugInEvent* event, PlugInEventResult* result) {
    std::lock_guard<std::mutex> guard(g_sentLock);
    SentEvent s{*event, {}};
    if (event->data && event->length) s.bytes.assign(static_cast<const char*>(event->data), event->length);
    g_sent.push_back(s);
    // The count already includes this event: with a limit of 6 the first six get PE_OK, the
    // seventh and later ones PE_NO_WAITER. Refused events are kept in g_sent too.
    result->status = static_cast<int32_t>(g_sent.size()) > g_statusAfter ? PE_NO_WAITER : PE_OK;
    return 0;
}

// Returns a snapshot taken under the lock, so events sent afterwards show up only in a new call.
std::vector<SentEvent> sent() {
    std::lock_guard<std::mutex> guard(g_sentLock);
    return g_sent;
}

// One copy loaded with dlopen, its entry points called by the test.
class Loaded {
  public:
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test, and
    // RTLD_LOCAL keeps the equally named entry points of several copies apart. A failure leaves a
    // null handle, which ok() reports.
    explicit Loaded(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    // No thread may still be inside the copy's code here, so tests join theirs before the object
    // goes out of scope.
    ~Loaded() {
        if (m_handle) dlclose(m_handle);
    }
    bool ok() const { return m_handle != nullptr; }
    PlugInEntryPoint entry(const char* name) const {
        return reinterpret_cast<PlugInEntryPoint>(dlsym(m_handle, name));
    }
    int32_t load(PlugInLoadOut& out) {
        PlugInLoadIn in{sizeof(PlugInLoadIn), PE_LOAD_IN_VERSION, this, fakeEntry};
        // Zeroed first, so that a field the copy leaves alone reads as 0 (acceptsWrite in the
        // first test); size and version must follow or they would be wiped.
        std::memset(&out, 0, sizeof out);
        out.size = sizeof out;
        out.version = 1;
        return entry("Load")(&in, &out);
    }
    void read(uint32_t cookie, const std::string& data) {
        PlugInReadIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.threaded = 1;
        in.length = static_cast<uint32_t>(data.size());
        // An empty string reaches Read as a null pointer with length 0.
        in.data = data.empty() ? nullptr : const_cast<char*>(data.data());
        in.replyCookie = cookie;
        PlugInReadOut out{sizeof(PlugInReadOut), 1, {}};
        entry("Read")(&in, &out);
    }
    // keepData starts at zero, so a 1 returned from here was written by the copy.
    uint32_t write(void* data, uint32_t length) {
        PlugInWriteIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.length = length;
        in.data = data;
        in.sourceId = 0x99;
        in.flags = PE_SELECT_2;
        PlugInWriteOut out{sizeof(PlugInWriteOut), 1, {}, 0};
        entry("Write")(&in, &out);
        return out.keepData;
    }
    void close() {
        PlugInCloseIn in{sizeof(PlugInCloseIn), 1, 0};
        PlugInCloseOut out{sizeof(PlugInCloseOut), 1, 0};
        entry("Close")(&in, &out);
    }

  private:
    void* m_handle;
};

class KitTest : public ::testing::Test {
  protected:
    // The globals outlive a single test, so events or a refusal limit left by the one before would
    // shift every count.
    void SetUp() override {
        std::lock_guard<std::mutex> guard(g_sentLock);
        g_sent.clear();
        g_statusAfter = 1000;
    }
    // Fixture members go after the test body's locals, so a Loaded is closed before its directory
    // and the recorder disappear.
    kit::ExeDir dir;
    kit::Recorder recorder;
};

TEST_F(KitTest, LoadAnswersAsConfiguredAndRecordsTheRecords) {
    std::string path = dir.install("a.so", kit::Config()
                                               .id(0x1234)
                                               .service(1, 0x11)
                                               .watchdog(0x30)
                                               .service(9, 0x99)
                                               .startThread()
                                               .acceptsRead()
                                               .loadResult(7)
                                               .loadError(5));
    Loaded p(path);
    ASSERT_TRUE(p.ok());
    PlugInLoadOut out;
    EXPECT_EQ(p.load(out), 7);
    EXPECT_EQ(out.id, 0x1234u);
    // The config numbers services from 1 and the array from 0: service 1 is services[0], service 9
    // is services[8].
    EXPECT_EQ(out.services[0], 0x11u);
    EXPECT_EQ(out.watchdogServices, 0x30u);
    EXPECT_EQ(out.services[8], 0x99u);
    EXPECT_EQ(out.startThread, 1);
    EXPECT_EQ(out.acceptsRead, 1);
    EXPECT_EQ(out.acceptsWrite, 0);
    EXPECT_EQ(out.error, 5);

    auto loads = recorder.where(kit::pluginIs("a.so", "Load"));
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].num("isize"), sizeof(PlugInLoadIn));
    EXPECT_EQ(loads[0].num("iversion"), 3u);
    EXPECT_EQ(loads[0].num("osize"), sizeof(PlugInLoadOut));
    EXPECT_EQ(loads[0].num("orest"), 1u);
    EXPECT_EQ(loads[0].num("callback"), reinterpret_cast<uint64_t>(&fakeEntry));
    EXPECT_EQ(loads[0].num("id"), 0x1234u);
    EXPECT_EQ(loads[0].snum("tid"), kit::currentTid());
}

TEST_F(KitTest, SendActionsBuildTheConfiguredRecords) {
    std::string path =
        dir.install("s.so", kit::Config()
                                .id(0x20)
                                .send("load", "flags=0x40 class=0x01000002 mark=1 data=ev%n count=3")
                                .send("load", "source=0 cookie=0x77 flags=0x2 length=9")
                                .send("read", "cookie=echo flags=0x4 data=@in match=ask")
                                .send("read", "cookie=echo flags=0x8 data=r%n count=5 untilRefused=1")
                                .send("anyread", "flags=0x10 times=1"));
    Loaded p(path);
    PlugInLoadOut out;
    ASSERT_EQ(p.load(out), 0);
    auto s = sent();
    // Three events from count=3 and one from the second load action.
    ASSERT_EQ(s.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].event.sourceId, 0x20u);
        EXPECT_EQ(s[i].event.flags, 0x40u);
        EXPECT_EQ(s[i].event.eventClass, 0x01000002u);
        EXPECT_EQ(s[i].event.startMark, 1);
        EXPECT_EQ(s[i].event.size, sizeof(_PlugInEvent));
        EXPECT_EQ(s[i].bytes, "ev" + std::to_string(i));
    }
    // source=0 replaces the copy's own ID, which the first three events carry without asking for
    // it.
    EXPECT_EQ(s[3].event.sourceId, 0u);
    EXPECT_EQ(s[3].event.replyCookie, 0x77u);
    EXPECT_EQ(s[3].event.data, nullptr);
    EXPECT_EQ(s[3].event.length, 9u);

    // Four events are already counted, so the @in reply (fifth) and r0 (sixth) are accepted and r1
    // (seventh) is refused, as is everything after it.
    g_statusAfter = 6;  // the second reply of the second Read is refused
    p.read(0x55, "ask me");
    // This text does not match "ask", so the @in action stays silent, and times=1 has already used
    // up the anyread action.
    p.read(0x66, "other");
    s = sent();
    // First Read: the @in reply, r0, r1 (refused: that firing stops), the
    // once-only anyread. Second Read: r2, refused, and nothing more.
    ASSERT_EQ(s.size(), 4u + 1 + 2 + 1 + 1);
    EXPECT_EQ(s[4].event.replyCookie, 0x55u);
    EXPECT_EQ(s[4].bytes, "ask me");
    EXPECT_EQ(s[5].bytes, "r0");
    EXPECT_EQ(s[6].bytes, "r1");  // refused: the firing stops here
    // Sent although r1 was just refused: untilRefused stops only the firing of its own action.
    // With no cookie configured, the reply cookie stays 0.
    EXPECT_EQ(s[7].event.flags, 0x10u);
    EXPECT_EQ(s[7].event.replyCookie, 0u);
    // The %n counter runs on across firings, so the second Read starts at r2 and not at r0.
    EXPECT_EQ(s[8].bytes, "r2");
    EXPECT_EQ(s[8].event.replyCookie, 0x66u);

    auto ends = recorder.where([](const kit::Record& r) { return r.sendEnd(); });
    ASSERT_EQ(ends.size(), s.size());
    // Both lists are in sending order, so index 6 is r1, the first event over the limit, and index
    // 5 is r0, the last accepted.
    EXPECT_EQ(ends[6].snum("status"), PE_NO_WAITER);
    EXPECT_EQ(ends[5].snum("status"), PE_OK);
    auto reads = recorder.where(kit::entryIs("Read"));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].str("bytes"), "ask me");
    EXPECT_EQ(reads[0].num("cookie"), 0x55u);
    EXPECT_EQ(reads[0].num("isize"), sizeof(PlugInReadIn));
}

TEST_F(KitTest, KeptBufferIsReleasedFromInsideWrite) {
    std::string path = dir.install("k.so", kit::Config().id(0x30).keep("write").release("inside"));
    Loaded p(path);
    PlugInLoadOut out;
    ASSERT_EQ(p.load(out), 0);
    char buffer[] = "payload";
    // The length 7 leaves out the terminating zero. The buffer counts as kept even though its
    // release is sent before Write returns.
    EXPECT_EQ(p.write(buffer, 7), 1u);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].event.flags, PE_RELEASE);
    EXPECT_EQ(s[0].event.sourceId, 0x30u);
    // The address is compared, not the contents, because a release names the buffer by its
    // pointer.
    EXPECT_EQ(s[0].event.data, buffer);
    auto writes = recorder.where(kit::entryIs("Write"));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].str("bytes"), "payload");
    EXPECT_EQ(writes[0].num("data"), reinterpret_cast<uint64_t>(buffer));
    EXPECT_EQ(writes[0].num("keep"), 1u);
}

TEST_F(KitTest, BlockingReadReturnsAtCloseAndKeptBuffersGoBackThen) {
    std::string path =
        dir.install("b.so", kit::Config().id(0x40).readBlocks("request").keep("write").log(dir.file("log")));
    Loaded p(path);
    PlugInLoadOut out;
    ASSERT_EQ(p.load(out), 0);
    char buffer[] = "x";
    p.write(buffer, 1);
    // Read blocks until Close, so it needs its own thread while this one goes on to call Close.
    std::thread reader([&] { p.read(9, "q"); });
    // Without this wait the check for no Return could pass merely because the reader had not
    // entered Read yet.
    ASSERT_TRUE(recorder.waitForCount(kit::entryIs("Read"), 1));
    EXPECT_EQ(recorder.count(kit::entryIs("Return")), 0u);
    EXPECT_TRUE(sent().empty());
    p.close();
    // Read must be back before the records are taken, as its Return is among those compared below.
    reader.join();
    auto all = recorder.all();
    long close = kit::indexOf(all, kit::entryIs("Close"));
    long ret = kit::indexOf(all, kit::entryIs("Return"));
    // Has to hold first: with a negative index for Close, any Return would pass the order check
    // that follows.
    ASSERT_GE(close, 0);
    EXPECT_GT(ret, close);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].event.data, buffer);

    // The log file holds the same records; in the order of the copy's own
    // sequence numbers, since two threads may reach the sinks in turn.
    auto logged = kit::parseLog(dir.file("log"));
    auto bySeq = [](std::vector<kit::Record> rs) {
        std::sort(rs.begin(), rs.end(),
                  [](const kit::Record& a, const kit::Record& b) { return a.num("seq") < b.num("seq"); });
        return rs;
    };
    logged = bySeq(logged);
    all = bySeq(all);
    // Equal sizes are required before the loop, which indexes both lists by the length of one.
    ASSERT_EQ(logged.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(logged[i].fields, all[i].fields);
}

TEST_F(KitTest, ControlReachesTheCopyLoadedFromAPath) {
    std::string path = dir.install("c.so", kit::Config().id(0x50).send("load", "flags=0x1 gate=1 count=2"));
    Loaded p(path);
    PlugInLoadOut out;
    // With gate=1 the sends in Load wait for a "go", so Load runs on its own thread and "go 2"
    // lets both events through.
    std::thread loader([&] { p.load(out); });
    EXPECT_EQ(kit::control(path, "go 2"), 0);
    loader.join();
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(kit::control(path, "nonsense"), -1);
    // No plugin was installed under this name, so there is no copy to take the command.
    EXPECT_EQ(kit::control(dir.pluginsDir() + "/none.so", "go"), -1);
}

}  // namespace
