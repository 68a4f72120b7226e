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

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "core_fixture.h"

namespace {

using kit::Call;
using kit::Plugin;
using Build = kit::Trampolines::Build;

// The calls of `plugin` (with this entry, for a nonempty one).
size_t callsOf(const kit::Journal& journal, const std::string& plugin, const std::string& entry = "") {
    // An empty entry counts every record of the plugin. A total of 1 beside one Load therefore
    // proves that no Open, Close or Unload followed.
    return journal.count(
        [&](const Call& c) { return c.plugin == plugin && (entry.empty() || c.entry == entry); });
}
// The core makes a start-up Read of its own for a plugin that accepts reads; leaving it out keeps
// the count to Reads caused by requests.
bool requestReadOf(const Call& c, const std::string& plugin) { return c.is(plugin, "Read") && !c.startup; }
// Writes whose source is the core itself are left out, so only events sent by plugins count.
bool pluginWriteOf(const Call& c, const std::string& plugin) {
    return c.is(plugin, "Write") && c.sourceId != PE_CORE_ID;
}
// Takes everything on all nine masks, by Read and by Write.
Plugin& takesEverything(Plugin& p) {
    // With every mask open and both calls accepted, a plugin that should get nothing would show
    // any delivery that slipped through. Returning the plugin lets a test go on setting it up in
    // the same expression.
    p.acceptsRead = true;
    p.acceptsWrite = true;
    p.allServices(0xffffffff);
    return p;
}

// ---- the plugins directory ---------------------------------------------------

class LoadPass : public CoreFixture {};

// Finding no plugin is a success, unlike finding no directory, which gives false in the test for a
// missing directory. The pass is called directly here, without Start.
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
    // The false result is only a report: Start below still succeeds with an empty list, so a
    // missing directory must not become a reason to refuse to start.
    EXPECT_FALSE(c.loadAllPlugins());
    EXPECT_TRUE(c.plugins().empty());
    EXPECT_TRUE(c.Start());
    EXPECT_TRUE(c.plugins().empty());
    c.Stop();
}

// Each of the other names breaks one rule: the suffix is not at the end, the name begins with a
// dot, or the match is a directory. The plugin inside d.so also shows that the pass does not
// descend.
TEST_F(LoadPass, OnlyVisibleSoFilesAreConsidered) {
    add("good.so", 1);
    add("x.so.1", 2);
    add(".hidden.so", 3);
    add("x.so.bak", 4);
    dir.makeDir("d.so");
    add("d.so/inner.so", 5);
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"good.so"});
    EXPECT_EQ(pluginsOf("Load"), std::vector<std::string>{"good.so"});
}

// Files that do not load as plugins are skipped without a trace in the list
// but with one in the log, naming the file; the plugins around them load as
// usual.
class NotAPlugin : public CoreFixture, public ::testing::WithParamInterface<kit::BadFile> {};

// The bad file stands between two good ones by name, but the directory decides the real order,
// hence the sort before the names are compared.
TEST_P(NotAPlugin, IsSkippedAndTheOthersLoad) {
    add("a.so", 0xa);
    dir.installBad("bad.so", GetParam());
    add("z.so", 0xb);
    startCore();
    std::vector<std::string> names = listed();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.so", "z.so"}));
    core->Stop();
    // Nothing of the bad file was ever called.
    EXPECT_EQ(callsOf(journal, "bad.so"), 0u);
    // One Unload for each of the two good plugins, and none for the bad file.
    EXPECT_EQ(journal.count([](const Call& c) { return c.entry == "Unload"; }), 2u);
    // The loader's own message names the file for a missing library; the
    // service's refusal says so for the others.
    const bool loaderSays = GetParam() == kit::BadFile::MissingLibrary || GetParam() == kit::BadFile::Text ||
                            GetParam() == kit::BadFile::Empty;
    // Exactly one error may name the file, whoever reports it. A second message for the same file
    // would fail here just as a missing one would.
    EXPECT_EQ(log.find(wxLOG_Error, {"bad.so"}).size(), 1u) << log.dump();
    // For Truncated, NoLoad and MangledLoad the one error must also be worded as a refusal.
    if (!loaderSays) {
        EXPECT_EQ(log.find(wxLOG_Error, {"bad.so", "; refused"}).size(), 1u) << log.dump();
    }
}

std::string badFileName(const ::testing::TestParamInfo<kit::BadFile>& info) {
    static const char* const kNames[] = {"Empty",          "Truncated", "Text",
                                         "MissingLibrary", "NoLoad",    "MangledLoad"};
    // The enumerator's value is the index, so the names must stand in the order in which BadFile
    // declares its values; a new value needs a name at the same position.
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

// A nonzero result or a nonzero error is enough to refuse, and the message carries both numbers:
// the case Both gives "plugin r.so load returned -1 error 7; refused".
TEST_P(Refused, IsReportedWithNameResultAndErrorAndGetsNoFurtherCall) {
    const Refusal& r = GetParam();
    takesEverything(add("ok.so", 1));
    Plugin& refused = takesEverything(add("r.so", 2));
    // Asking for the request-1 thread as well means that an IOCTL call made in spite of the
    // refusal would appear in the journal.
    refused.startThread = true;
    refused.load = [r](PlugInLoadOut& out) {
        out.error = r.error;
        return r.result;
    };
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    std::string expected = "plugin r.so load returned " + std::to_string(r.result) + " error " +
                           std::to_string(r.error) + "; refused";
    EXPECT_EQ(log.find(wxLOG_Error, {expected}).size(), 1u) << log.dump();
    core->Stop();
    const std::vector<Call> calls = journal.where([](const Call& c) { return c.plugin == "r.so"; });
    // Load is the only record, so a refused plugin is not given an Unload either, while ok.so
    // still gets its own at stop.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "Load");
    EXPECT_EQ(callsOf(journal, "ok.so", "Unload"), 1u);
}

std::string refusalName(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Answers, Refused,
                         ::testing::Values(Refusal{"ResultNonzero", 3, 0}, Refusal{"ErrorFive", 0, 5},
                                           Refusal{"Both", -1, 7}),
                         refusalName);

TEST_F(LoadPass, DuplicateIdKeepsTheFirstListedAndNeverUnloadsTheSecond) {
    add("one.so", 0x42);
    add("two.so", 0x42);
    add("other.so", 0x43);
    // Which of the two comes first is up to the directory, not to the names, so the test asks for
    // the listing order and derives both roles from it.
    std::vector<std::string> order = soInListingOrder();
    // Only the two rivals may remain, so that order[0] and order[1] are the one kept and the one
    // refused.
    order.erase(std::find(order.begin(), order.end(), "other.so"));
    const std::string first = order[0], second = order[1];

    startCore();
    std::vector<std::string> names = listed();
    EXPECT_EQ(std::count(names.begin(), names.end(), first), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), second), 0);
    // The ID is printed with eight hexadecimal digits, so 0x42 appears as 0x00000042.
    EXPECT_EQ(log.find(wxLOG_Error, {"plugin " + second + " ID 0x00000042 already loaded; refused"}).size(),
              1u)
        << log.dump();
    core->Stop();
    EXPECT_EQ(callsOf(journal, second, "Load"), 1u);
    EXPECT_EQ(callsOf(journal, second), 1u);  // Load only: no Open, Close or Unload
    EXPECT_EQ(callsOf(journal, first, "Unload"), 1u);
}

TEST_F(LoadPass, ServicesOwnIdAtLoadIsRefusedAndItsLibraryStaysMapped) {
    add("ok.so", 1);
    // The plugin asks for every service and a thread, so the single Load counted below shows that
    // the refusal comes before any of these wishes is acted on.
    takesEverything(add("core.so", PE_CORE_ID)).startThread = true;
    const std::string claimed = dir.pluginsDir() + "/core.so";
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    EXPECT_EQ(
        log.find(wxLOG_Error, {"plugin core.so answered Load with the service's own ID 0x80000000; refused"})
            .size(),
        1u)
        << log.dump();
    core->Stop();
    EXPECT_EQ(callsOf(journal, "core.so"), 1u);  // Load only
    EXPECT_EQ(callsOf(journal, "ok.so", "Unload"), 1u);
    // Its Load has run and may have left a thread in it.
    EXPECT_TRUE(kit::isMapped(claimed));
}

// Requests are sent with source 0, so a plugin with that ID could not be told apart from them. The
// ID is known only from the answer to Load, which is why one call is still made.
TEST_F(LoadPass, IdZeroIsRefusedLikeEveryOtherRefusal) {
    add("ok.so", 1);
    Plugin& zeroId = add("zero.so", 0);
    zeroId.acceptsWrite = true;
    zeroId.allServices(0xffffffff);
    const std::string zero = dir.pluginsDir() + "/zero.so";
    startCore();
    EXPECT_EQ(listed(), std::vector<std::string>{"ok.so"});
    EXPECT_EQ(
        log.find(wxLOG_Error, {"plugin zero.so answered Load with ID 0, the ID of requests; refused"}).size(),
        1u)
        << log.dump();
    // The refusal is an error and nothing else: no additional warning may come with it.
    EXPECT_TRUE(log.find(wxLOG_Warning, {}).empty()) << log.dump();
    core->Stop();
    EXPECT_EQ(callsOf(journal, "zero.so"), 1u);  // Load only
    // A library refused after its Load has run stays mapped, even after the core has stopped;
    // plugins that were accepted are unmapped at stop.
    EXPECT_TRUE(kit::isMapped(zero));
}

// MangledLoad exports Load without C linkage, so a lookup of the plain name fails. The message
// must name the symbol found and mention extern "C", so that a plugin's author can tell this from
// a library with no Load at all.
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
    for (auto [name, id, build] :
         {std::tuple{"full.so", 1u, Build::Full}, std::tuple{"noseek.so", 2u, Build::NoSeek},
          std::tuple{"bare.so", 3u, Build::OnlyLoad}}) {
        Plugin& p = add(name, id, build);
        p.acceptsRead = true;
        p.acceptsWrite = true;
        p.services[1] = all;
        // The plugin with only Load asks for request 1 although it has no IOCTL entry to receive
        // it. Its single journal record at the end shows that the core skips entry points that are
        // absent.
        p.startThread = build == Build::OnlyLoad;
    }
    // A request and an event, sent once every plugin is open.
    Plugin& sender = add("sender.so", 4);
    std::thread thread;
    sender.open = [&] {
        thread = std::thread([&sender] {
            sender.send(kit::event(0, 0x2, 0), "req");
            sender.send(sender.event(0x2, 0), "ev");
        });
        return 0;
    };
    // The sending thread uses the plugin and must end before the library goes; joining in Close
    // ensures that, since Close comes before Unload.
    sender.close = [&] { thread.join(); };
    // Declared after the thread, so it is destroyed first. If an ASSERT leaves the test early, the
    // core stops and the sender's Close joins the thread before the std::thread is destroyed;
    // destroying it while joinable would end the process.
    const StopsTheCore stops(*this);
    startCore();
    ASSERT_EQ(core->plugins().size(), 4u);
    for (const _PlugInInfo& p : core->plugins()) {
        // Seek is absent in both noseek.so and bare.so, and the list shows it as a null pointer,
        // not as a reason to refuse.
        EXPECT_EQ(p.pfnSeek == nullptr, p.fileName != "full.so" && p.fileName != "sender.so") << p.fileName;
        EXPECT_EQ(p.pfnOpen == nullptr, p.fileName == "bare.so") << p.fileName;
    }
    for (const std::string name : {"full.so", "noseek.so"}) {
        // Deliveries happen on other threads, so the test waits for the Read and the Write before
        // Stop; stopping at once could drop them.
        EXPECT_TRUE(journal.waitForCount([&](const Call& c) { return requestReadOf(c, name); }, 1)) << name;
        EXPECT_TRUE(journal.waitForCount([&](const Call& c) { return pluginWriteOf(c, name); }, 1)) << name;
    }
    core->Stop();
    for (const std::string name : {"full.so", "noseek.so"}) {
        for (const char* entry : {"Load", "Open", "Close", "Unload"})
            EXPECT_EQ(callsOf(journal, name, entry), 1u) << name << " " << entry;
        EXPECT_EQ(journal.where([&](const Call& c) { return requestReadOf(c, name); })[0].bytes, "req");
        EXPECT_EQ(journal.where([&](const Call& c) { return pluginWriteOf(c, name); })[0].bytes, "ev");
    }
    // Not even the plugins that do export Seek get a call to it.
    EXPECT_EQ(journal.count([](const Call& c) { return c.entry == "Seek"; }), 0u);
    EXPECT_EQ(callsOf(journal, "bare.so"), 1u);  // only Load exists to be called
}

// ---- placement and order -----------------------------------------------------

TEST_F(LoadPass, FirstPluginIdListedThirdIsPlacedAndOpenedFirst) {
    // The plugins are added with ID 0 for the moment, because their real IDs depend on the listing
    // order, which is known only once all files exist.
    std::map<std::string, Plugin*> plugins;
    for (const char* name : {"p1.so", "p2.so", "p3.so", "p4.so", "p5.so"}) plugins[name] = &add(name, 0);
    std::vector<std::string> order = soInListingOrder();
    ASSERT_EQ(order.size(), 5u);
    // IDs by listing position; the third listed gets the ID with the fixed place.
    for (size_t i = 0; i < order.size(); ++i) plugins[order[i]]->id = i == 2 ? PE_FIRST_PLUGIN_ID : 0x100 + i;

    startCore();
    // The third listed moves to the front and the other four keep their relative order; it does
    // not simply change places with the first.
    std::vector<std::string> expected = {order[2], order[0], order[1], order[3], order[4]};
    EXPECT_EQ(listed(), expected);
    // Load follows the directory, since the ID is learned from its answer; Open follows the
    // finished list, so only its order shows the move.
    EXPECT_EQ(pluginsOf("Load"), order);
    EXPECT_EQ(pluginsOf("Open"), expected);
    ASSERT_EQ(core->pluginTable().plugins.size(), 5u);
    EXPECT_EQ(core->pluginTable().plugins[0].id, PE_FIRST_PLUGIN_ID);
}

TEST_F(LoadPass, RequestOneThreadsAreRunningBeforeTheOpenPassEnds) {
    // Every plugin's Open waits until both request-1 calls have arrived; were
    // they started only after the open pass, the waits would run out.
    std::mutex lock;
    std::condition_variable arrivals;
    int arrived = 0;                  // under lock
    std::map<std::string, bool> got;  // under lock: whether each Open saw both arrive
    for (auto [name, id, requestOne] :
         {std::tuple{"s1.so", 1u, true}, std::tuple{"s2.so", 2u, true}, std::tuple{"n.so", 3u, false}}) {
        Plugin& p = add(name, id);
        p.startThread = requestOne;
        p.start = [&](const PlugInIoctlIn&) {
            std::lock_guard<std::mutex> guard(lock);
            ++arrived;
            arrivals.notify_all();
        };
        // The name is copied because the loop variable is gone by the time Open runs; the lock,
        // the counter and the map outlive the core's calls and are taken by reference.
        p.open = [&, name = std::string(name)] {
            std::unique_lock<std::mutex> guard(lock);
            // Waiting releases the lock, so the request-1 calls can count themselves meanwhile.
            // The condition is checked before the first wait too, so calls that came earlier are
            // not missed, and after 5 seconds the result is false rather than a hang.
            got[name] = arrivals.wait_for(guard, std::chrono::seconds(5), [&] { return arrived == 2; });
            return 0;
        };
    }
    const StopsTheCore stops(*this);
    startCore();
    core->Stop();
    std::lock_guard<std::mutex> guard(lock);
    // n.so asked for no thread, yet its Open also sees both arrivals: the calls of the other two
    // run whatever place n.so has in the list.
    EXPECT_EQ(got, (std::map<std::string, bool>{{"n.so", true}, {"s1.so", true}, {"s2.so", true}}));
    EXPECT_EQ(journal.count([](const Call& c) { return c.is("n.so", "IOCTL") && c.request == 1; }), 0u);
}

// Unlike a failed Load, a failed Open does not remove the plugin. It still receives requests, is
// closed and unloaded at stop, and causes no error in the log.
TEST_F(LoadPass, OpenFailureIsKeptAndThePluginStaysInService) {
    Plugin& fails = add("fails.so", 1);
    fails.acceptsRead = true;
    fails.allServices(0xffffffff);
    fails.open = [] { return -7; };
    // A request from a thread of its own, once every plugin is open.
    Plugin& fine = add("fine.so", 2);
    std::thread thread;
    fine.open = [&] {
        thread = std::thread([&fine] { fine.send(kit::event(0, 0x1, 0), "still"); });
        return 0;
    };
    fine.close = [&] { thread.join(); };
    const StopsTheCore stops(*this);
    startCore();
    // The value returned by Open is kept as it is in the plugin's list entry: -7 for the failing
    // one and 0 for the other.
    for (const _PlugInInfo& p : core->plugins()) EXPECT_EQ(p.openCode, p.fileName == "fails.so" ? -7 : 0);
    auto readOfFails = [](const Call& c) { return requestReadOf(c, "fails.so"); };
    ASSERT_TRUE(journal.waitForCount(readOfFails, 1));
    core->Stop();
    EXPECT_EQ(journal.where(readOfFails)[0].bytes, "still");
    EXPECT_EQ(callsOf(journal, "fails.so", "Close"), 1u);
    EXPECT_EQ(callsOf(journal, "fails.so", "Unload"), 1u);
    EXPECT_TRUE(log.find(wxLOG_Error, {}).empty()) << log.dump();
}

TEST_F(LoadPass, ClosesAndUnloadsInDescendingWatchdogOrderAllClosesFirst) {
    std::map<std::string, Plugin*> plugins;
    for (const char* name : {"a.so", "b.so", "c.so", "d.so"}) plugins[name] = &add(name, 0);
    std::vector<std::string> order = soInListingOrder();
    // By listing position these give the close order 3, 1, 2, 0: 0x80000000, 0x30, 0x20, 0x10. A
    // signed comparison would take the last value as negative and close that plugin last instead
    // of first.
    const uint32_t watchdogs[] = {0x10, 0x30, 0x20, 0x80000000u};
    for (size_t i = 0; i < order.size(); ++i) {
        // The last one is the largest only when read unsigned: 0x80000000.
        plugins[order[i]]->id = i + 1;
        plugins[order[i]]->services[5] = watchdogs[i];
    }
    startCore();
    // The list is put into close order only when the core stops; until then it keeps the order of
    // loading.
    EXPECT_EQ(listed(), order);  // load order until the stop
    core->Stop();
    std::vector<std::string> expected = {order[3], order[1], order[2], order[0]};
    EXPECT_EQ(pluginsOf("Close"), expected);
    EXPECT_EQ(pluginsOf("Unload"), expected);
    const std::vector<Call> closes = journal.where([](const Call& c) { return c.entry == "Close"; });
    const std::vector<Call> unloads = journal.where([](const Call& c) { return c.entry == "Unload"; });
    ASSERT_FALSE(closes.empty());
    ASSERT_FALSE(unloads.empty());
    // Comparing the last Close with the first Unload proves two separate passes: no library is
    // unloaded while another plugin has yet to be closed.
    EXPECT_LT(closes.back().order, unloads.front().order);
    EXPECT_TRUE(core->plugins().empty());
    for (const std::string& name : order) EXPECT_FALSE(kit::isMapped(dir.pluginsDir() + "/" + name)) << name;
}

// Equal masks must give false in both directions, since a sort needs a strict order. The pair
// 0x80000000 and 0x7fffffff tells an unsigned comparison from a signed one, which would answer the
// other way round.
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

// What a call carried, as the plugin saw it on entry.
struct Carried {
    std::string entry;
    uint32_t isize = 0, iversion = 0, osize = 0, oversion = 0;
    bool inRestZero = false, outRestZero = false;  // the words after size and version
    long tid = 0;
    PlugInLoadIn load{};    // Load
    PlugInReadIn read{};    // Read
    // A copy of the bytes, because the record holds only a pointer and the test looks at it long
    // after the call has returned.
    std::string readBytes;  // ... and its data
    PlugInIoctlIn ioctl{};  // IOCTL
    PlugInIoctlOut ioctlOut{};
};

// Whether the bytes from `from` up to `to` of a record are all zero.
bool zeros(const void* record, size_t from, size_t to) {
    // Looking at bytes instead of fields covers padding too, and works for a record of any type.
    const auto* p = static_cast<const unsigned char*>(record);
    for (size_t i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Copies what a call carries at the moment the plugin is entered. Both tables are indexed by the
// entry's value, so their rows must stay in the order Load, Unload, Open, Close, Read, Write,
// Seek, IOCTL. Seek has no sizes here: with an end of 0 the zero check looks at nothing and gives
// true.
Carried carried(PlugInEntry entry, const void* in, const void* out) {
    static const size_t kSizes[][2] = {
        {sizeof(PlugInLoadIn), sizeof(PlugInLoadOut)},
        {sizeof(PlugInUnloadIn), sizeof(PlugInUnloadOut)},
        {sizeof(PlugInOpenIn), sizeof(PlugInOpenOut)},
        {sizeof(PlugInCloseIn), sizeof(PlugInCloseOut)},
        {sizeof(PlugInReadIn), sizeof(PlugInReadOut)},
        {sizeof(PlugInWriteIn), sizeof(PlugInWriteOut)},
        {0, 0},
        {sizeof(PlugInIoctlIn), sizeof(PlugInIoctlOut)},
    };
    static const char* const kNames[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
    Carried c;
    c.entry = kNames[entry];
    // The records begin with two 32-bit words, size and version, so these can be read before the
    // record's type is known. Both pointers must be valid.
    const auto* inWords = static_cast<const uint32_t*>(in);
    const auto* outWords = static_cast<const uint32_t*>(out);
    c.isize = inWords[0];
    c.iversion = inWords[1];
    c.osize = outWords[0];
    c.oversion = outWords[1];
    // Starts at byte 8, just after the two 4-byte words.
    c.inRestZero = zeros(in, 8, kSizes[entry][0]);
    c.outRestZero = zeros(out, 8, kSizes[entry][1]);
    c.tid = kit::currentTid();
    if (entry == PLUGIN_ENTRY_LOAD) c.load = *static_cast<const PlugInLoadIn*>(in);
    if (entry == PLUGIN_ENTRY_READ) {
        c.read = *static_cast<const PlugInReadIn*>(in);
        if (c.read.data != nullptr) c.readBytes.assign(static_cast<const char*>(c.read.data), c.read.length);
    }
    if (entry == PLUGIN_ENTRY_IOCTL) {
        c.ioctl = *static_cast<const PlugInIoctlIn*>(in);
        c.ioctlOut = *static_cast<const PlugInIoctlOut*>(out);
    }
    return c;
}

TEST_F(LoadPass, EveryCallCarriesTheBoundaryRecordsOnItsThread) {
    Plugin& p = add("p.so", 0x77);
    p.startThread = true;
    p.acceptsRead = true;
    p.allServices(0xffffffff);
    std::mutex lock;
    std::vector<Carried> seen;  // under lock
    // Runs on whichever thread makes the call: the main thread for Load, Open, Close and Unload,
    // others for Read and IOCTL. The record is copied before the lock is taken, so the lock covers
    // only the append.
    p.entered = [&](PlugInEntry entry, const void* in, const void* out) {
        Carried c = carried(entry, in, out);
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(c);
    };
    Plugin& q = add("q.so", 0x78);
    q.open = [&q] {
        // The request reaches p.so because that plugin accepts reads on all masks. Its cookie 5
        // and its three bytes are what the Read is checked for further down.
        q.send(kit::event(0, 0x1, 0, 0x5), "abc");
        return 0;
    };
    const long mainTid = kit::currentTid();
    const StopsTheCore stops(*this);
    startCore();
    ASSERT_EQ(listed(), soInListingOrder());
    for (const _PlugInInfo& info : core->plugins()) {
        if (info.fileName != "p.so") continue;
        // The out-record is kept as the plugin filled it.
        EXPECT_EQ(info.loadInfo.id, 0x77u);
        EXPECT_EQ(info.loadInfo.services[8], 0xffffffffu);
        EXPECT_EQ(info.loadInfo.startThread, 1);
        EXPECT_EQ(info.loadInfo.acceptsRead, 1);
        EXPECT_EQ(info.loadInfo.acceptsWrite, 0);
        EXPECT_EQ(info.loadInfo.size, sizeof(PlugInLoadOut));
        // The thread object exists because the plugin asked for request 1.
        EXPECT_NE(info.ioctlThread, nullptr);
        EXPECT_NE(info.library, nullptr);
    }
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return requestReadOf(c, "p.so"); }, 1));
    // Two Reads are due, the one for the request and the start-up one, in either order; the wait
    // above alone could be over before the start-up Read has come.
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("p.so", "Read"); }, 2));
    ASSERT_TRUE(
        journal.waitForCount([](const Call& c) { return c.is("p.so", "IOCTL") && c.request == 1; }, 1));
    // The records are examined only after the stop, because Close and Unload are among the calls
    // expected.
    core->Stop();

    std::lock_guard<std::mutex> guard(lock);
    auto of = [&](const std::string& entry, const std::function<bool(const Carried&)>& which) {
        std::vector<Carried> out;
        for (const Carried& c : seen)
            if (c.entry == entry && which(c)) out.push_back(c);
        return out;
    };
    auto any = [](const Carried&) { return true; };
    // The start-up Read has no data, so a data pointer marks the Read made for the request.
    auto requestRead = [](const Carried& c) { return c.read.data != nullptr; };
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
        const std::vector<Carried> cs =
            std::string(e.entry) == "Read" ? of("Read", requestRead) : of(e.entry, any);
        // Exactly one call of each kind is expected, and the ASSERT also guards the access to the
        // first element below.
        ASSERT_EQ(cs.size(), 1u) << e.entry;
        const Carried& c = cs[0];
        EXPECT_EQ(c.isize, e.isize) << e.entry;
        EXPECT_EQ(c.iversion, e.iversion) << e.entry;
        EXPECT_EQ(c.osize, e.osize) << e.entry;
        EXPECT_EQ(c.oversion, e.oversion) << e.entry;
        EXPECT_EQ(c.tid == mainTid, e.onMain) << e.entry;
        // The words after size and version are zero on entry.
        EXPECT_TRUE(c.outRestZero) << e.entry;
        // Open and Close hand over nothing beyond size and version. Load and Read do carry values
        // there, which are checked one by one below.
        if (std::string(e.entry) == "Open" || std::string(e.entry) == "Close") {
            EXPECT_TRUE(c.inRestZero) << e.entry;
        }
    }
    const Carried load = of("Load", any)[0];
    EXPECT_EQ(load.load.core, core.get());
    // The plugin gets the core and the callback together at Load, which gives it the means to send
    // events from inside Load itself.
    EXPECT_EQ(load.load.eventCallback, &FlatPluginEvent);

    const Carried read = of("Read", requestRead)[0];
    EXPECT_EQ(read.read.threaded, 1u);
    EXPECT_EQ(read.read.zero, 0u);
    // The length counts the three characters of "abc" without a terminating zero.
    EXPECT_EQ(read.read.length, 3u);
    EXPECT_EQ(read.read.replyCookie, 5u);
    EXPECT_EQ(read.readBytes, "abc");

    // The start-up Read, made once the core runs: no cookie, no data.
    const std::vector<Carried> startups =
        of("Read", [](const Carried& c) { return c.read.replyCookie == 0 && c.read.data == nullptr; });
    ASSERT_EQ(startups.size(), 1u);
    EXPECT_EQ(startups[0].isize, sizeof(PlugInReadIn));
    EXPECT_EQ(startups[0].read.threaded, 1u);
    EXPECT_EQ(startups[0].osize, sizeof(PlugInReadOut));
    EXPECT_NE(startups[0].tid, mainTid);

    // Filtered by request number, since an IOCTL call may also carry another request, which must
    // not upset the count of one.
    const std::vector<Carried> ioctls = of("IOCTL", [](const Carried& c) { return c.ioctl.request == 1; });
    ASSERT_EQ(ioctls.size(), 1u);
    const Carried& io = ioctls[0];
    EXPECT_EQ(io.isize, sizeof(PlugInIoctlIn));
    EXPECT_EQ(io.iversion, 1u);
    EXPECT_EQ(io.ioctl.block.size, sizeof(PlugInBlockHeader));
    EXPECT_EQ(io.ioctl.block.version, 1u);
    EXPECT_EQ(io.ioctl.block.length, 0u);
    EXPECT_EQ(io.ioctl.block.data, nullptr);
    EXPECT_EQ(io.osize, sizeof(PlugInIoctlOut));
    EXPECT_EQ(io.oversion, 1u);
    // The out-record arrives with the request number and its block header already filled in, so
    // the check for zeros used on the other calls would fail here and the fields are compared
    // singly.
    EXPECT_EQ(io.ioctlOut.request, 1u);
    EXPECT_EQ(io.ioctlOut.zero, 0u);
    EXPECT_EQ(io.ioctlOut.keepData, 0u);
    EXPECT_EQ(io.ioctlOut.block.size, sizeof(PlugInBlockHeader));
    EXPECT_EQ(io.ioctlOut.block.version, 1u);
    EXPECT_NE(io.tid, mainTid);
    // A call thread whose call has ended may carry a later call, so the
    // start-up Read may run on the thread that made request 1; never on
    // the main thread.
    EXPECT_NE(read.tid, mainTid);
}

}  // namespace
