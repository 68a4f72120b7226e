// SPDX-License-Identifier: MIT
// Stopping the core while plugins still run calls: no plugin code may run
// after its library is released, and Stop ends within its bound even when a
// call never returns.
#include <wx/log.h>

#include <future>

#include "core_fixture.h"

namespace {

using kit::Config;
using kit::Record;

const uint32_t kAll = 0xffffffff;

class Shutdown : public CoreFixture {
  protected:
    // Runs Stop on another thread so that a hang fails the test instead of
    // stalling the suite; the limit is far beyond the core's own bound.
    bool stopWithin(std::chrono::milliseconds limit) {
        auto done = std::async(std::launch::async, [this] { core->Stop(); });
        if (done.wait_for(limit) != std::future_status::ready) {
            m_abandoned = std::move(done);  // the test has failed; do not join here
            return false;
        }
        return true;
    }
    static std::chrono::milliseconds generousLimit() {
        return std::chrono::milliseconds(ServiceCore::kCallDrainMilliseconds) + std::chrono::seconds(30);
    }

    // Index of the first record of `plugin` with this entry.
    long at(const std::vector<Record>& all, const std::string& plugin, const std::string& entry) {
        return kit::indexOf(all, kit::pluginIs(plugin, entry));
    }

  private:
    std::future<void> m_abandoned;
};

TEST_F(Shutdown, ReadThatBlocksUntilCloseEndsBeforeItsLibraryGoes) {
    const std::string path =
        dir.install("r.so", Config().id(1).acceptsRead().services(kAll).readBlocks("request"));
    dir.install("s.so", Config().id(2).send("open", "source=0 cookie=3 flags=0x2 data=wait"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead("r.so"), 1));
    ASSERT_TRUE(kit::isMapped(path));
    ASSERT_TRUE(stopWithin(generousLimit()));

    auto all = recorder.all();
    long close = at(all, "r.so", "Close"), ret = kit::indexOf(all, kit::requestReadReturn("r.so")),
         unload = at(all, "r.so", "Unload");
    ASSERT_GE(close, 0);
    EXPECT_GT(ret, close);
    EXPECT_GT(unload, ret);
    EXPECT_FALSE(kit::isMapped(path));
    EXPECT_TRUE(log.find(wxLOG_Warning, {"r.so"}).empty()) << log.dump();
}

// Three plugins whose request Reads never return, and one that behaves.
TEST_F(Shutdown, ReadsThatNeverReturnKeepTheirLibrariesMappedAndAreReported) {
    const std::vector<std::string> stuck = {"stuck1.so", "stuck2.so", "stuck3.so"};
    for (size_t i = 0; i < stuck.size(); ++i)
        dir.install(stuck[i], Config().id(1 + i).acceptsRead().service(2, kAll).readHangs("request"));
    const std::string fine =
        dir.install("fine.so", Config().id(8).acceptsRead().service(2, kAll).watchdog(0x5));
    dir.install("s.so", Config().id(9).send("open", "source=0 flags=0x2 data=forever"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead(), 4));
    ASSERT_TRUE(recorder.waitForCount(kit::requestReadReturn("fine.so"), 1));

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopWithin(generousLimit()));
    const auto took = std::chrono::steady_clock::now() - before;
    // One bound for the whole service: waiting once per stuck plugin would
    // take three times as long. (Generous, so that slow machines pass.)
    EXPECT_LT(took,
              2 * std::chrono::milliseconds(ServiceCore::kCallDrainMilliseconds) + std::chrono::seconds(1));

    EXPECT_TRUE(core->plugins().empty());
    // Every plugin got Close and Unload, the stuck ones too.
    EXPECT_EQ(pluginsOf("Unload").size(), 5u);
    EXPECT_FALSE(kit::isMapped(fine));
    EXPECT_TRUE(log.find(wxLOG_Warning, {"fine.so"}).empty()) << log.dump();
    for (const std::string& name : stuck) {
        EXPECT_EQ(recorder.count(kit::requestReadReturn(name)), 0u) << name;
        EXPECT_TRUE(kit::isMapped(dir.pluginsDir() + "/" + name)) << name;
        EXPECT_EQ(log.find(wxLOG_Warning, {"plugin " + name + " "}).size(), 1u) << log.dump();
    }

    // The libraries are still there, so the calls can be ended and return
    // into the core's threads after the core has stopped.
    for (const std::string& name : stuck) {
        ASSERT_EQ(kit::control(dir.pluginsDir() + "/" + name, "free"), 0);
        EXPECT_TRUE(recorder.waitForCount(kit::requestReadReturn(name), 1)) << name;
    }
    core.reset();
}

TEST_F(Shutdown, IoctlLoopUntilCloseEndsBeforeUnload) {
    const std::string path = dir.install(
        "loop.so", Config().id(1).startThread().ioctlLoop().interval(5).send("loop", "flags=0x1"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("loop.so", "Send"), 4));
    ASSERT_TRUE(stopWithin(generousLimit()));
    auto all = recorder.all();
    long close = at(all, "loop.so", "Close"), ret = at(all, "loop.so", "Return"),
         unload = at(all, "loop.so", "Unload");
    EXPECT_GT(ret, close);
    EXPECT_GT(unload, ret);
    EXPECT_FALSE(kit::isMapped(path));
}

// A plugin that sends a request from inside its Close, to a plugin closed
// before it and to one closed after it: whatever the core makes of the
// request, no Read may still run, or start, once the library is released.
TEST_F(Shutdown, RequestFromInsideCloseNeverRunsAfterUnload) {
    dir.install("early.so", Config().id(1).acceptsRead().services(kAll).watchdog(0x30).readBlocks("request"));
    dir.install("closer.so",
                Config().id(2).watchdog(0x20).send("close", "source=0 cookie=9 flags=0x2 data=late"));
    dir.install("late.so", Config().id(3).acceptsRead().services(kAll).watchdog(0x10).readBlocks("request"));
    startCore();
    ASSERT_TRUE(stopWithin(generousLimit()));

    EXPECT_EQ(pluginsOf("Close"), (std::vector<std::string>{"early.so", "closer.so", "late.so"}));
    auto ends = recorder.where([](const Record& r) { return r.plugin() == "closer.so" && r.sendEnd(); });
    ASSERT_EQ(ends.size(), 1u);
    const long long status = ends[0].snum("status");
    EXPECT_TRUE(status == PE_OK || status == PE_STOPPING) << status;
    auto all = recorder.all();
    for (const char* name : {"early.so", "late.so"}) {
        long unload = at(all, name, "Unload");
        ASSERT_GE(unload, 0) << name;
        for (size_t i = static_cast<size_t>(unload) + 1; i < all.size(); ++i)
            EXPECT_NE(all[i].plugin(), name) << "record after Unload: " << all[i].entry();
        size_t reads = recorder.count(kit::pluginIs(name, "Read"));
        EXPECT_EQ(recorder.count(kit::pluginIs(name, "Return")), reads) << name;
        EXPECT_FALSE(kit::isMapped(dir.pluginsDir() + "/" + name)) << name;
    }
}

// A request Read whose second reply waits at the gate for a buffer that its
// keeper never gives back: Stop must not wait for it forever, and the Read
// must be over before its library goes.
TEST_F(Shutdown, ReplyWaitingAtTheGateDoesNotHoldUpStop) {
    const std::string replier =
        dir.install("replier.so", Config()
                                      .id(0x10)
                                      .acceptsRead()
                                      .service(2, kAll)
                                      .send("read", "cookie=echo flags=0x2 data=first")
                                      .send("read", "cookie=echo flags=0x2 data=second"));
    dir.install("keeper.so",
                Config().id(0x20).acceptsWrite().service(2, kAll).keep("write").release("never"));
    dir.install("sender.so", Config().id(0x30).send("open", "source=0 cookie=0x99 flags=0x2 data=go"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("keeper.so", "Write"), 1));
    ASSERT_TRUE(recorder.waitForCount(
        [](const Record& r) { return r.is("replier.so", "Send") && r.str("phase") == "begin"; }, 2));
    ASSERT_TRUE(stopWithin(generousLimit()));

    auto all = recorder.all();
    long ret = kit::indexOf(all, kit::requestReadReturn("replier.so"));
    long unload = at(all, "replier.so", "Unload");
    ASSERT_GE(ret, 0);
    EXPECT_LT(ret, unload);
    EXPECT_FALSE(kit::isMapped(replier));
    auto ends = recorder.where([](const Record& r) { return r.plugin() == "replier.so" && r.sendEnd(); });
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].snum("status"), PE_OK);
    // Nothing delivers the second reply any more.
    EXPECT_EQ(recorder.count(kit::pluginIs("keeper.so", "Write")), 1u);
}

// Buffers kept past their delivery: given back from inside Close, or never.
// Either way each is freed once (the sanitizer builds check both).
TEST_F(Shutdown, KeptBuffersAreFreedWhetherGivenBackAtCloseOrNever) {
    dir.install("atclose.so", Config().id(1).acceptsWrite().service(2, kAll).keep("write").release("close"));
    dir.install("never.so", Config().id(2).acceptsWrite().service(2, kAll).keep("write").release("never"));
    dir.install("sender.so", Config().id(3).send("open", "flags=0x2 data=kept%n count=5"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::pluginWrite("atclose.so"), 5));
    ASSERT_TRUE(recorder.waitForCount(kit::pluginWrite("never.so"), 5));
    ASSERT_TRUE(stopWithin(generousLimit()));
    auto releases = recorder.where([](const Record& r) {
        return r.plugin() == "atclose.so" && r.sendEnd() && r.str("point") == "release";
    });
    ASSERT_EQ(releases.size(), 5u);
    for (const Record& r : releases) EXPECT_EQ(r.snum("status"), PE_OK);
    // Every receiver saw the same five buffers.
    auto a = recorder.where(kit::pluginWrite("atclose.so")), n = recorder.where(kit::pluginWrite("never.so"));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i].num("data"), n[i].num("data"));
        EXPECT_EQ(a[i].str("bytes"), "kept" + std::to_string(i));
    }
}

TEST_F(Shutdown, StopOfACoreNeverStartedAndASecondStopChangeNothing) {
    dir.install("p.so", Config().id(1));
    makeCore();
    core->Stop();
    EXPECT_EQ(recorder.all().size(), 0u);
    core.reset();
    startCore();
    core->Stop();
    core->Stop();
    EXPECT_EQ(pluginsOf("Unload"), std::vector<std::string>{"p.so"});
}

}  // namespace
