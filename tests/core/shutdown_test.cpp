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
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("r.so", "Read"), 1));
    ASSERT_TRUE(kit::isMapped(path));
    ASSERT_TRUE(stopWithin(generousLimit()));

    auto all = recorder.all();
    long close = at(all, "r.so", "Close"), ret = at(all, "r.so", "Return"),
         unload = at(all, "r.so", "Unload");
    ASSERT_GE(close, 0);
    EXPECT_GT(ret, close);
    EXPECT_GT(unload, ret);
    EXPECT_FALSE(kit::isMapped(path));
    EXPECT_TRUE(log.find(wxLOG_Warning, {"r.so"}).empty()) << log.dump();
}

TEST_F(Shutdown, ReadThatNeverReturnsKeepsItsLibraryMappedAndIsReported) {
    const std::string stuck =
        dir.install("stuck.so", Config().id(1).acceptsRead().services(kAll).readHangs("request"));
    const std::string fine =
        dir.install("fine.so", Config().id(2).acceptsRead().services(kAll).watchdog(0x5));
    dir.install("s.so", Config().id(3).send("open", "source=0 flags=0x2 data=forever"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::entryIs("Read"), 2));
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("fine.so", "Return"), 1));
    ASSERT_TRUE(stopWithin(generousLimit()));

    EXPECT_TRUE(core->plugins().empty());
    // Every plugin got Close and Unload, in close order, the stuck one too.
    EXPECT_EQ(pluginsOf("Unload").size(), 3u);
    EXPECT_EQ(recorder.count(kit::pluginIs("stuck.so", "Return")), 0u);
    EXPECT_TRUE(kit::isMapped(stuck));
    EXPECT_FALSE(kit::isMapped(fine));
    EXPECT_EQ(log.find(wxLOG_Warning, {"stuck.so"}).size(), 1u) << log.dump();
    EXPECT_TRUE(log.find(wxLOG_Warning, {"fine.so"}).empty()) << log.dump();

    // The library is still there, so the call can be ended and return into
    // the core's thread after the core has stopped.
    ASSERT_EQ(kit::control(stuck, "free"), 0);
    EXPECT_TRUE(recorder.waitForCount(kit::pluginIs("stuck.so", "Return"), 1));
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
