// SPDX-License-Identifier: MIT
// Stopping the core while plugins still run calls: no plugin code may run
// after its library is released, and Stop ends within its bound even when a
// call never returns.
#include <wx/log.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core_fixture.h"

namespace {

using kit::Call;
using kit::Plugin;
using kit::Sending;

const uint32_t kAll = 0xffffffff;

bool requestRead(const Call& c) { return c.entry == "Read" && !c.startup; }
// Index of the first call of `plugin` that `pred` takes, or -1.
long indexOf(const std::vector<Call>& all, const std::function<bool(const Call&)>& pred) {
    for (const Call& c : all)
        if (pred(c)) return static_cast<long>(c.order);
    return -1;
}
long at(const std::vector<Call>& all, const std::string& plugin, const std::string& entry) {
    return indexOf(all, [&](const Call& c) { return c.is(plugin, entry); });
}
long requestReadReturn(const std::vector<Call>& all, const std::string& plugin) {
    return indexOf(all,
                   [&](const Call& c) { return c.is(plugin, "Return") && c.in == "Read" && !c.startup; });
}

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

    // A plugin whose request Reads stay inside it until its Close.
    Plugin& addBlockingReader(const std::string& name, uint32_t id) {
        Plugin& reader = add(name, id);
        reader.acceptsRead = true;
        reader.allServices(kAll);
        kit::Gate& closing = m_gates.emplace_back();
        reader.read = [&closing](const PlugInReadIn& in) {
            if (in.data != nullptr || in.replyCookie != 0) closing.pass();
        };
        reader.close = [&closing] { closing.shut(); };
        return reader;
    }
    // A plugin that sends a request from its Open.
    Plugin& addRequester(const std::string& name, uint32_t id, uint32_t cookie, const std::string& data) {
        Plugin& sender = add(name, id);
        sender.open = [&sender, cookie, data] {
            sender.send(kit::event(0, 0x2, 0, cookie), data);
            return 0;
        };
        return sender;
    }
    std::string pathOf(const std::string& name) const { return dir.pluginsDir() + "/" + name; }

  private:
    std::deque<kit::Gate> m_gates;
    std::future<void> m_abandoned;
};

TEST_F(Shutdown, ReadThatBlocksUntilCloseEndsBeforeItsLibraryGoes) {
    addBlockingReader("r.so", 1);
    addRequester("s.so", 2, 3, "wait");
    startCore();
    ASSERT_TRUE(journal.waitForCount(requestRead, 1));
    ASSERT_TRUE(kit::isMapped(pathOf("r.so")));
    ASSERT_TRUE(stopWithin(generousLimit()));

    const std::vector<Call> all = journal.all();
    const long close = at(all, "r.so", "Close"), ret = requestReadReturn(all, "r.so"),
               unload = at(all, "r.so", "Unload");
    ASSERT_GE(close, 0);
    EXPECT_GT(ret, close);
    EXPECT_GT(unload, ret);
    EXPECT_FALSE(kit::isMapped(pathOf("r.so")));
    EXPECT_TRUE(log.find(wxLOG_Warning, {"r.so"}).empty()) << log.dump();
}

// Three plugins whose request Reads never return, and one that behaves.
TEST_F(Shutdown, ReadsThatNeverReturnKeepTheirLibrariesMappedAndAreReported) {
    const std::vector<std::string> stuck = {"stuck1.so", "stuck2.so", "stuck3.so"};
    // Only the test ends the stuck Reads, long after the core has stopped:
    // the gates outlive the test, as the calls may.
    static std::deque<kit::Gate> gates;
    std::vector<kit::Gate*> freed;
    for (size_t i = 0; i < stuck.size(); ++i) {
        kit::Gate& gate = gates.emplace_back();
        freed.push_back(&gate);
        Plugin& p = add(stuck[i], 1 + i);
        p.acceptsRead = true;
        p.services[1] = kAll;
        p.read = [&gate](const PlugInReadIn& in) {
            if (in.data != nullptr) gate.pass();
        };
    }
    Plugin& fine = add("fine.so", 8);
    fine.acceptsRead = true;
    fine.services[1] = kAll;
    fine.services[5] = 0x5;  // the watchdog word: closed first
    addRequester("s.so", 9, 0, "forever");
    startCore();
    ASSERT_TRUE(journal.waitForCount(requestRead, 4));
    ASSERT_TRUE(
        journal.waitForCount([](const Call& c) { return c.is("fine.so", "Return") && !c.startup; }, 1));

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
    EXPECT_FALSE(kit::isMapped(pathOf("fine.so")));
    EXPECT_TRUE(log.find(wxLOG_Warning, {"fine.so"}).empty()) << log.dump();
    const std::vector<Call> all = journal.all();
    for (const std::string& name : stuck) {
        EXPECT_EQ(requestReadReturn(all, name), -1) << name;
        EXPECT_TRUE(kit::isMapped(pathOf(name))) << name;
        EXPECT_EQ(log.find(wxLOG_Warning, {"plugin " + name + " "}).size(), 1u) << log.dump();
    }

    // The libraries are still there, so the calls can be ended and return
    // into the core's threads after the core has stopped.
    for (size_t i = 0; i < stuck.size(); ++i) {
        freed[i]->shut();
        const std::string name = stuck[i];
        EXPECT_TRUE(journal.waitForCount(
            [&](const Call& c) { return c.is(name, "Return") && c.in == "Read" && !c.startup; }, 1))
            << name;
    }
    core.reset();
}

TEST_F(Shutdown, IoctlLoopUntilCloseEndsBeforeUnload) {
    // Sends from its IOCTL request 1 every 5 ms until Close.
    Plugin& loop = add("loop.so", 1);
    loop.startThread = true;
    std::atomic<bool> closing{false};
    loop.start = [&](const PlugInIoctlIn&) {
        while (!closing) {
            loop.send(loop.event(0x1, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    loop.close = [&] { closing = true; };
    const StopsTheCore stops(*this);
    startCore();
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("loop.so", "Send"); }, 4));
    ASSERT_TRUE(stopWithin(generousLimit()));
    const std::vector<Call> all = journal.all();
    const long close = at(all, "loop.so", "Close"), ret = at(all, "loop.so", "Return"),
               unload = at(all, "loop.so", "Unload");
    EXPECT_GT(ret, close);
    EXPECT_GT(unload, ret);
    EXPECT_FALSE(kit::isMapped(pathOf("loop.so")));
}

// A plugin that sends a request from inside its Close, to a plugin closed
// before it and to one closed after it: whatever the core makes of the
// request, no Read may still run, or start, once the library is released.
TEST_F(Shutdown, RequestFromInsideCloseNeverRunsAfterUnload) {
    addBlockingReader("early.so", 1).services[5] = 0x30;
    Plugin& closer = add("closer.so", 2);
    closer.services[5] = 0x20;
    closer.close = [&closer] { closer.send(kit::event(0, 0x2, 0, 9), "late"); };
    addBlockingReader("late.so", 3).services[5] = 0x10;
    startCore();
    ASSERT_TRUE(stopWithin(generousLimit()));

    EXPECT_EQ(pluginsOf("Close"), (std::vector<std::string>{"early.so", "closer.so", "late.so"}));
    const std::vector<Sending> sent = journal.sends("closer.so");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].returned());
    EXPECT_TRUE(sent[0].status() == PE_OK || sent[0].status() == PE_STOPPING) << sent[0].status();
    const std::vector<Call> all = journal.all();
    for (const char* name : {"early.so", "late.so"}) {
        const long unload = at(all, name, "Unload");
        ASSERT_GE(unload, 0) << name;
        for (size_t i = static_cast<size_t>(unload) + 1; i < all.size(); ++i)
            EXPECT_NE(all[i].plugin, name) << "call after Unload: " << all[i].entry;
        const size_t reads = journal.count([&](const Call& c) { return c.is(name, "Read"); });
        EXPECT_EQ(journal.count([&](const Call& c) { return c.is(name, "Return"); }), reads) << name;
        EXPECT_FALSE(kit::isMapped(pathOf(name))) << name;
    }
}

// A request Read whose second reply waits at the gate for a buffer that its
// keeper never gives back: Stop must not wait for it forever, and the Read
// must be over before its library goes.
TEST_F(Shutdown, ReplyWaitingAtTheGateDoesNotHoldUpStop) {
    Plugin& replier = add("replier.so", 0x10);
    replier.acceptsRead = true;
    replier.services[1] = kAll;
    replier.read = [&replier](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        replier.send(replier.event(0x2, 0, in.replyCookie), "first");
        replier.send(replier.event(0x2, 0, in.replyCookie), "second");
    };
    Plugin& keeper = add("keeper.so", 0x20);
    keeper.acceptsWrite = true;
    keeper.services[1] = kAll;
    keeper.deliver = [](const Call& c) { return c.entry == "Write" && c.data != nullptr; };
    addRequester("sender.so", 0x30, 0x99, "go");
    startCore();
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("keeper.so", "Write"); }, 1));
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("replier.so", "Send"); }, 2));
    ASSERT_TRUE(stopWithin(generousLimit()));

    const std::vector<Call> all = journal.all();
    const long ret = requestReadReturn(all, "replier.so");
    const long unload = at(all, "replier.so", "Unload");
    ASSERT_GE(ret, 0);
    EXPECT_LT(ret, unload);
    EXPECT_FALSE(kit::isMapped(pathOf("replier.so")));
    const std::vector<Sending> replies = journal.sends("replier.so");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[1].returned());
    EXPECT_EQ(replies[0].status(), PE_OK);
    // Nothing delivers the second reply any more.
    EXPECT_EQ(journal.count([](const Call& c) { return c.is("keeper.so", "Write"); }), 1u);
}

// Buffers kept past their delivery: given back from inside Close, or never.
// Either way each is freed once (the sanitizer builds check both).
TEST_F(Shutdown, KeptBuffersAreFreedWhetherGivenBackAtCloseOrNever) {
    auto keepWrites = [](const Call& c) { return c.entry == "Write" && c.data != nullptr; };
    Plugin& atClose = add("atclose.so", 1);
    Plugin& never = add("never.so", 2);
    for (Plugin* keeper : {&atClose, &never}) {
        keeper->acceptsWrite = true;
        keeper->services[1] = kAll;
        keeper->deliver = keepWrites;
    }
    atClose.close = [&atClose, keepWrites] {
        for (const Call& c : atClose.deliveries())
            if (keepWrites(c)) atClose.release(c.data);
    };
    Plugin& sender = add("sender.so", 3);
    sender.open = [&sender] {
        for (int n = 0; n < 5; ++n) sender.send(sender.event(0x2, 0), "kept" + std::to_string(n));
        return 0;
    };
    auto pluginWrite = [](const std::string& name) {
        return [name](const Call& c) { return c.is(name, "Write") && c.sourceId != PE_CORE_ID; };
    };
    startCore();
    ASSERT_TRUE(journal.waitForCount(pluginWrite("atclose.so"), 5));
    ASSERT_TRUE(journal.waitForCount(pluginWrite("never.so"), 5));
    ASSERT_TRUE(stopWithin(generousLimit()));
    const std::vector<Sending> releases = journal.sends("atclose.so", "Close");
    ASSERT_EQ(releases.size(), 5u);
    for (const Sending& r : releases) {
        EXPECT_EQ(r.send.flags, PE_RELEASE);
        EXPECT_EQ(r.status(), PE_OK);
    }
    // Every receiver saw the same five buffers.
    const std::vector<Call> a = journal.where(pluginWrite("atclose.so")),
                            n = journal.where(pluginWrite("never.so"));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i].data, n[i].data);
        EXPECT_EQ(a[i].bytes, "kept" + std::to_string(i));
    }
}

TEST_F(Shutdown, StopOfACoreNeverStartedAndASecondStopChangeNothing) {
    add("p.so", 1);
    makeCore();
    core->Stop();
    EXPECT_EQ(journal.all().size(), 0u);
    core.reset();
    startCore();
    core->Stop();
    core->Stop();
    EXPECT_EQ(pluginsOf("Unload"), std::vector<std::string>{"p.so"});
}

}  // namespace
