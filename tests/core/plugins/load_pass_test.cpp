// SPDX-License-Identifier: MIT
// The load pass and the open pass with real plugin files in a real plugins
// directory: what is considered, what is refused and how it is reported,
// where each accepted plugin ends up, what each call carries, and the order
// of Close and Unload at stop.
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core_fixture.h"

namespace {

using kit::Config;

std::string plain(uint32_t id) { return Config().id(id).text(); }

// ---- the plugins directory ---------------------------------------------------

class LoadPass : public CoreFixture {};

TEST_F(LoadPass, EmptyDirectoryGivesAnEmptyListAndTrue) {
    ServiceCore& c = makeCore();
    EXPECT_TRUE(c.loadAllPlugins());
    EXPECT_TRUE(c.plugins().empty());
    EXPECT_TRUE(c.pluginTable().plugins.empty());
}

class NoPluginsDir : public CoreFixture {
  protected:
    NoPluginsDir() : CoreFixture(false) {}
};

TEST_F(NoPluginsDir, MissingDirectoryGivesFalseAndTheCoreStillRuns) {
    ServiceCore& c = makeCore();
    EXPECT_FALSE(c.loadAllPlugins());
    EXPECT_TRUE(c.plugins().empty());
    EXPECT_TRUE(c.Start());
    EXPECT_TRUE(c.plugins().empty());
    c.Stop();
}

TEST_F(LoadPass, OnlyVisibleSoFilesAreConsidered) {
    dir.install("good.so", Config().id(1));
    dir.install("x.so.1", Config().id(2));
    dir.install(".hidden.so", Config().id(3));
    dir.install("x.so.bak", Config().id(4));
    dir.makeDir("d.so");
    dir.install("d.so/inner.so", Config().id(5));
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"good.so"});
    EXPECT_EQ(pluginsOf("Load"), std::vector<std::string>{"good.so"});
}

// Files that do not load as plugins are skipped without a trace in the list
// but with one in the log, naming the file; the plugins around them load as
// usual.
class NotAPlugin : public CoreFixture, public ::testing::WithParamInterface<kit::BadFile> {};

TEST_P(NotAPlugin, IsSkippedAndTheOthersLoad) {
    dir.install("a.so", Config().id(0xa));
    dir.installBad("bad.so", GetParam());
    dir.install("z.so", Config().id(0xb));
    startCore();
    std::vector<std::string> names = listed();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.so", "z.so"}));
    core->Stop();
    // Nothing of the bad file was ever called.
    EXPECT_EQ(recorder.count(kit::pluginIs("bad.so")), 0u);
    EXPECT_EQ(recorder.count(kit::entryIs("Unload")), 2u);
    // The loader's own message names the file for a missing library; the
    // service's refusal says so for the others.
    const bool loaderSays = GetParam() == kit::BadFile::MissingLibrary || GetParam() == kit::BadFile::Text ||
                            GetParam() == kit::BadFile::Empty;
    EXPECT_EQ(log.find(wxLOG_Error, {"bad.so"}).size(), 1u) << log.dump();
    if (!loaderSays) {
        EXPECT_EQ(log.find(wxLOG_Error, {"bad.so", "; refused"}).size(), 1u) << log.dump();
    }
}

std::string badFileName(const ::testing::TestParamInfo<kit::BadFile>& info) {
    static const char* const kNames[] = {"Empty",          "Truncated", "Text",
                                         "MissingLibrary", "NoLoad",    "MangledLoad"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Files, NotAPlugin,
                         ::testing::Values(kit::BadFile::Empty, kit::BadFile::Truncated, kit::BadFile::Text,
                                           kit::BadFile::MissingLibrary, kit::BadFile::NoLoad,
                                           kit::BadFile::MangledLoad),
                         badFileName);

// ---- refusals ----------------------------------------------------------------

struct Refusal {
    const char* name;
    int32_t result;
    int32_t error;
};

class Refused : public CoreFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, IsReportedWithNameResultAndErrorAndGetsNoFurtherCall) {
    const Refusal& r = GetParam();
    dir.install("ok.so", Config().id(1).acceptsRead().acceptsWrite().services(0xffffffff));
    dir.install("r.so", Config()
                            .id(2)
                            .loadResult(r.result)
                            .loadError(r.error)
                            .acceptsRead()
                            .acceptsWrite()
                            .services(0xffffffff)
                            .startThread());
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    std::string expected = "plugin r.so load returned " + std::to_string(r.result) + " error " +
                           std::to_string(r.error) + "; refused";
    EXPECT_EQ(log.find(wxLOG_Error, {expected}).size(), 1u) << log.dump();
    core->Stop();
    auto calls = recorder.where(kit::pluginIs("r.so"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry(), "Load");
    EXPECT_EQ(recorder.count(kit::pluginIs("ok.so", "Unload")), 1u);
}

std::string refusalName(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Answers, Refused,
                         ::testing::Values(Refusal{"ResultNonzero", 3, 0}, Refusal{"ErrorFive", 0, 5},
                                           Refusal{"Both", -1, 7}),
                         refusalName);

TEST_F(LoadPass, DuplicateIdKeepsTheFirstListedAndNeverUnloadsTheSecond) {
    dir.install("one.so", Config().id(0x42));
    dir.install("two.so", Config().id(0x42));
    dir.install("other.so", Config().id(0x43));
    std::vector<std::string> order = soInListingOrder();
    order.erase(std::find(order.begin(), order.end(), "other.so"));
    const std::string first = order[0], second = order[1];

    startCore();
    std::vector<std::string> names = listed();
    EXPECT_EQ(std::count(names.begin(), names.end(), first), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), second), 0);
    EXPECT_EQ(log.find(wxLOG_Error, {"plugin " + second + " ID 0x00000042 already loaded; refused"}).size(),
              1u)
        << log.dump();
    core->Stop();
    EXPECT_EQ(recorder.count(kit::pluginIs(second, "Load")), 1u);
    EXPECT_EQ(recorder.count(kit::pluginIs(second)), 1u);  // Load only: no Open, Close or Unload
    EXPECT_EQ(recorder.count(kit::pluginIs(first, "Unload")), 1u);
}

TEST_F(LoadPass, ServicesOwnIdAtLoadIsRefusedAndItsLibraryStaysMapped) {
    dir.install("ok.so", Config().id(1));
    const std::string claimed = dir.install(
        "core.so", Config().id(PE_CORE_ID).acceptsRead().acceptsWrite().services(0xffffffff).startThread());
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    EXPECT_EQ(
        log.find(wxLOG_Error, {"plugin core.so answered Load with the service's own ID 0x80000000; refused"})
            .size(),
        1u)
        << log.dump();
    core->Stop();
    EXPECT_EQ(recorder.count(kit::pluginIs("core.so")), 1u);  // Load only
    EXPECT_EQ(recorder.count(kit::pluginIs("ok.so", "Unload")), 1u);
    // Its Load has run and may have left a thread in it.
    EXPECT_TRUE(kit::isMapped(claimed));
}

TEST_F(LoadPass, IdZeroIsRefusedLikeEveryOtherRefusal) {
    dir.install("ok.so", Config().id(1));
    const std::string zero = dir.install("zero.so", Config().id(0).acceptsWrite().services(0xffffffff));
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    EXPECT_EQ(
        log.find(wxLOG_Error, {"plugin zero.so answered Load with ID 0, the ID of requests; refused"}).size(),
        1u)
        << log.dump();
    EXPECT_TRUE(log.find(wxLOG_Warning, {}).empty()) << log.dump();
    core->Stop();
    EXPECT_EQ(recorder.count(kit::pluginIs("zero.so")), 1u);  // Load only
    EXPECT_TRUE(kit::isMapped(zero));
}

TEST_F(LoadPass, CxxNamedLoadIsRefusedNamingTheSymbolAndWhatToDo) {
    dir.installBad("cxx.so", kit::BadFile::MangledLoad);
    startCore();
    EXPECT_TRUE(listed().empty());
    // Load(PlugInLoadIn*, PlugInLoadOut*) under its C++ name.
    EXPECT_EQ(log.find(wxLOG_Error, {"plugin cxx.so has no Load entry point: it exports the C++ symbol "
                                     "_Z4LoadP12PlugInLoadInP13PlugInLoadOut instead",
                                     "extern \"C\"", "; refused"})
                  .size(),
              1u)
        << log.dump();
}

// ---- entry points ------------------------------------------------------------

TEST_F(LoadPass, PluginsWithoutSeekOrWithOnlyLoadAreAcceptedAndServed) {
    const uint32_t all = 0xffffffff;
    dir.install("full.so", Config().id(1).acceptsRead().acceptsWrite().service(2, all));
    dir.install("noseek.so", Config().id(2).acceptsRead().acceptsWrite().service(2, all),
                kit::Variant::NoSeek);
    dir.install("bare.so", Config().id(3).acceptsRead().acceptsWrite().service(2, all).startThread(),
                kit::Variant::OnlyLoad);
    // A request and an event, sent once every plugin is open.
    dir.install("sender.so", Config()
                                 .id(4)
                                 .ownThread()
                                 .send("thread", "source=0 flags=0x2 data=req")
                                 .send("thread", "flags=0x2 data=ev"));
    startCore();
    ASSERT_EQ(core->plugins().size(), 4u);
    for (const _PlugInInfo& p : core->plugins()) {
        EXPECT_EQ(p.pfnSeek == nullptr, p.fileName != "full.so" && p.fileName != "sender.so") << p.fileName;
        EXPECT_EQ(p.pfnOpen == nullptr, p.fileName == "bare.so") << p.fileName;
    }
    for (const char* name : {"full.so", "noseek.so"}) {
        EXPECT_TRUE(recorder.waitForCount(kit::requestRead(name), 1)) << name;
        EXPECT_TRUE(recorder.waitForCount(kit::pluginWrite(name), 1)) << name;
    }
    core->Stop();
    for (const char* name : {"full.so", "noseek.so"}) {
        for (const char* entry : {"Load", "Open", "Close", "Unload"})
            EXPECT_EQ(recorder.count(kit::pluginIs(name, entry)), 1u) << name << " " << entry;
        EXPECT_EQ(recorder.where(kit::requestRead(name))[0].str("bytes"), "req");
        EXPECT_EQ(recorder.where(kit::pluginWrite(name))[0].str("bytes"), "ev");
    }
    EXPECT_EQ(recorder.count(kit::entryIs("Seek")), 0u);
    EXPECT_EQ(recorder.count(kit::pluginIs("bare.so")), 1u);  // only Load exists to be called
}

// ---- placement and order -----------------------------------------------------

TEST_F(LoadPass, FirstPluginIdListedThirdIsPlacedAndOpenedFirst) {
    for (const char* name : {"p1.so", "p2.so", "p3.so", "p4.so", "p5.so"}) dir.install(name, Config());
    std::vector<std::string> order = soInListingOrder();
    ASSERT_EQ(order.size(), 5u);
    // IDs by listing position; the third listed gets the ID with the fixed place.
    for (size_t i = 0; i < order.size(); ++i)
        dir.writeFile(order[i] + ".conf", plain(i == 2 ? PE_FIRST_PLUGIN_ID : 0x100 + i));

    startCore();
    std::vector<std::string> expected = {order[2], order[0], order[1], order[3], order[4]};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(pluginsOf("Load"), order);
    EXPECT_EQ(pluginsOf("Open"), expected);
    ASSERT_EQ(core->pluginTable().plugins.size(), 5u);
    EXPECT_EQ(core->pluginTable().plugins[0].id, PE_FIRST_PLUGIN_ID);
}

TEST_F(LoadPass, RequestOneThreadsAreRunningBeforeTheOpenPassEnds) {
    // Every plugin's Open waits until both request-1 calls have arrived; were
    // they started only after the open pass, the waits would run out.
    dir.install("s1.so", Config().id(1).startThread().wait("open", 5000));
    dir.install("s2.so", Config().id(2).startThread().wait("open", 5000));
    dir.install("n.so", Config().id(3).wait("open", 5000));
    // An Open is let go once both request-1 calls have arrived: at once, or
    // when the second one arrives.
    std::mutex lock;
    int arrived = 0;
    std::string waiting;
    recorder.onRecord([&](const kit::Record& r) {
        std::string go;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (r.entry() == "Open") {
                if (arrived == 2)
                    go = r.plugin();
                else
                    waiting = r.plugin();
            } else if (r.entry() == "IOCTL" && r.num("request") == 1 && ++arrived == 2) {
                go.swap(waiting);
            }
        }
        if (!go.empty()) kit::control(dir.pluginsDir() + "/" + go, "go");
    });
    startCore();
    core->Stop();
    auto waits = recorder.where(kit::entryIs("Wait"));
    ASSERT_EQ(waits.size(), 3u);
    for (const kit::Record& w : waits) EXPECT_EQ(w.num("got"), 1u) << w.plugin();
    EXPECT_EQ(
        recorder.count([](const kit::Record& r) { return r.is("n.so", "IOCTL") && r.num("request") == 1; }),
        0u);
    // Both request-1 calls arrived before the first Open was let go.
    auto all = recorder.all();
    long firstWait = kit::indexOf(all, kit::entryIs("Wait"));
    for (const char* name : {"s1.so", "s2.so"}) {
        long ioctl1 = kit::indexOf(
            all, [&](const kit::Record& r) { return r.is(name, "IOCTL") && r.num("request") == 1; });
        ASSERT_GE(ioctl1, 0) << name;
        EXPECT_LT(ioctl1, firstWait) << name;
    }
}

TEST_F(LoadPass, OpenFailureIsKeptAndThePluginStaysInService) {
    dir.install("fails.so", Config().id(1).openResult(-7).acceptsRead().services(0xffffffff));
    dir.install("fine.so", Config().id(2).ownThread().send("thread", "source=0 flags=0x1 data=still"));
    startCore();
    for (const _PlugInInfo& p : core->plugins()) EXPECT_EQ(p.openCode, p.fileName == "fails.so" ? -7 : 0);
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead("fails.so"), 1));
    core->Stop();
    EXPECT_EQ(recorder.where(kit::requestRead("fails.so"))[0].str("bytes"), "still");
    EXPECT_EQ(recorder.count(kit::pluginIs("fails.so", "Close")), 1u);
    EXPECT_EQ(recorder.count(kit::pluginIs("fails.so", "Unload")), 1u);
    EXPECT_TRUE(log.find(wxLOG_Error, {}).empty()) << log.dump();
}

TEST_F(LoadPass, ClosesAndUnloadsInDescendingWatchdogOrderAllClosesFirst) {
    for (const char* name : {"a.so", "b.so", "c.so", "d.so"}) dir.install(name, Config());
    std::vector<std::string> order = soInListingOrder();
    const uint32_t watchdogs[] = {0x10, 0x30, 0x20, 0x30000000};
    std::map<std::string, uint32_t> byName;
    for (size_t i = 0; i < order.size(); ++i) {
        // The last one is the largest only when read unsigned: 0x80000000.
        uint32_t w = i == 3 ? 0x80000000u : watchdogs[i];
        byName[order[i]] = w;
        dir.writeFile(order[i] + ".conf", Config().id(i + 1).watchdog(w).text());
    }
    startCore();
    EXPECT_EQ(listed(), order);  // load order until the stop
    core->Stop();
    std::vector<std::string> expected = {order[3], order[1], order[2], order[0]};
    EXPECT_EQ(pluginsOf("Close"), expected);
    EXPECT_EQ(pluginsOf("Unload"), expected);
    auto all = recorder.all();
    long lastClose = -1;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].entry() == "Close") lastClose = static_cast<long>(i);
    EXPECT_LT(lastClose, kit::indexOf(all, kit::entryIs("Unload")));
    EXPECT_TRUE(core->plugins().empty());
    for (const std::string& name : order) EXPECT_FALSE(kit::isMapped(dir.pluginsDir() + "/" + name)) << name;
}

TEST(CloseOrder, PredicateComparesWatchdogServicesUnsigned) {
    struct Case {
        uint32_t a, b;
        bool before;
    } cases[] = {{0x30, 0x20, true},
                 {0x20, 0x30, false},
                 {0x20, 0x20, false},
                 {0x80000000u, 0x7fffffff, true},
                 {0, 0xffffffffu, false}};
    for (const Case& c : cases) {
        _PlugInInfo a, b;
        a.loadInfo.watchdogServices = c.a;
        b.loadInfo.watchdogServices = c.b;
        EXPECT_EQ(compare_watchdogServices(a, b), c.before) << std::hex << c.a << " " << c.b;
    }
}

// ---- what each call carries --------------------------------------------------

TEST_F(LoadPass, EveryCallCarriesTheBoundaryRecordsOnItsThread) {
    dir.install("p.so", Config().id(0x77).startThread().acceptsRead().services(0xffffffff));
    dir.install("q.so", Config().id(0x78).send("open", "source=0 cookie=0x5 flags=0x1 data=abc"));
    const long mainTid = kit::currentTid();
    startCore();
    ASSERT_EQ(listed(), soInListingOrder());
    for (const _PlugInInfo& p : core->plugins()) {
        if (p.fileName != "p.so") continue;
        // The out-record is kept as the plugin filled it.
        EXPECT_EQ(p.loadInfo.id, 0x77u);
        EXPECT_EQ(p.loadInfo.services[8], 0xffffffffu);
        EXPECT_EQ(p.loadInfo.startThread, 1);
        EXPECT_EQ(p.loadInfo.acceptsRead, 1);
        EXPECT_EQ(p.loadInfo.acceptsWrite, 0);
        EXPECT_EQ(p.loadInfo.size, sizeof(PlugInLoadOut));
        EXPECT_NE(p.ioctlThread, nullptr);
        EXPECT_NE(p.library, nullptr);
    }
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead("p.so"), 1));
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("p.so", "Read"), 2));
    ASSERT_TRUE(recorder.waitFor([](const std::vector<kit::Record>& rs) {
        return kit::indexOf(rs, [](const kit::Record& r) {
                   return r.entry() == "IOCTL" && r.num("request") == 1;
               }) >= 0;
    }));
    core->Stop();

    struct Expect {
        const char* entry;
        uint64_t isize, iversion, osize, oversion;
        bool onMain;
    } table[] = {
        {"Load", sizeof(PlugInLoadIn), PE_LOAD_IN_VERSION, sizeof(PlugInLoadOut), 1, true},
        {"Open", sizeof(PlugInOpenIn), 1, sizeof(PlugInOpenOut), 1, true},
        {"Close", sizeof(PlugInCloseIn), 1, sizeof(PlugInCloseOut), 1, true},
        {"Unload", sizeof(PlugInUnloadIn), 1, sizeof(PlugInUnloadOut), 1, true},
        {"Read", sizeof(PlugInReadIn), 1, sizeof(PlugInReadOut), 1, false},
    };
    for (const Expect& e : table) {
        auto rs = std::string(e.entry) == "Read" ? recorder.where(kit::requestRead("p.so"))
                                                 : recorder.where(kit::pluginIs("p.so", e.entry));
        ASSERT_EQ(rs.size(), 1u) << e.entry;
        const kit::Record& r = rs[0];
        EXPECT_EQ(r.num("isize"), e.isize) << e.entry;
        EXPECT_EQ(r.num("iversion"), e.iversion) << e.entry;
        EXPECT_EQ(r.num("osize"), e.osize) << e.entry;
        EXPECT_EQ(r.num("oversion"), e.oversion) << e.entry;
        EXPECT_EQ(r.snum("tid") == mainTid, e.onMain) << e.entry;
        // The words after size and version are zero on entry.
        EXPECT_NE(r.str("orest"), "0") << e.entry;
        EXPECT_NE(r.str("irest"), "0") << e.entry;
    }
    const kit::Record load = recorder.where(kit::pluginIs("p.so", "Load"))[0];
    EXPECT_EQ(load.num("core"), reinterpret_cast<uint64_t>(core.get()));
    EXPECT_EQ(load.num("callback"), reinterpret_cast<uint64_t>(&FlatPluginEvent));

    const kit::Record read = recorder.where(kit::requestRead("p.so"))[0];
    EXPECT_EQ(read.num("threaded"), 1u);
    EXPECT_EQ(read.num("zero"), 0u);
    EXPECT_EQ(read.num("length"), 3u);
    EXPECT_EQ(read.num("cookie"), 5u);
    EXPECT_EQ(read.str("bytes"), "abc");

    // The start-up Read, made once the core runs: no cookie, no data.
    auto startups =
        recorder.where([](const kit::Record& r) { return r.is("p.so", "Read") && r.num("startup"); });
    ASSERT_EQ(startups.size(), 1u);
    EXPECT_EQ(startups[0].num("isize"), sizeof(PlugInReadIn));
    EXPECT_EQ(startups[0].num("threaded"), 1u);
    EXPECT_EQ(startups[0].num("osize"), sizeof(PlugInReadOut));
    EXPECT_NE(startups[0].snum("tid"), mainTid);

    auto ioctls =
        recorder.where([](const kit::Record& r) { return r.is("p.so", "IOCTL") && r.num("request") == 1; });
    ASSERT_EQ(ioctls.size(), 1u);
    const kit::Record& io = ioctls[0];
    EXPECT_EQ(io.num("isize"), sizeof(PlugInIoctlIn));
    EXPECT_EQ(io.num("iversion"), 1u);
    EXPECT_EQ(io.num("bsize"), sizeof(PlugInBlockHeader));
    EXPECT_EQ(io.num("bversion"), 1u);
    EXPECT_EQ(io.num("length"), 0u);
    EXPECT_EQ(io.num("data"), 0u);
    EXPECT_EQ(io.num("osize"), sizeof(PlugInIoctlOut));
    EXPECT_EQ(io.num("oversion"), 1u);
    EXPECT_EQ(io.num("orequest"), 1u);
    EXPECT_EQ(io.num("ozero"), 0u);
    EXPECT_EQ(io.num("okeep"), 0u);
    EXPECT_EQ(io.num("obsize"), sizeof(PlugInBlockHeader));
    EXPECT_EQ(io.num("obversion"), 1u);
    EXPECT_NE(io.snum("tid"), mainTid);
    // A call thread whose call has ended may carry a later call, so the
    // start-up Read may run on the thread that made request 1; never on
    // the main thread.
    EXPECT_NE(read.snum("tid"), mainTid);
}

}  // namespace
