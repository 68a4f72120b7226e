// SPDX-License-Identifier: MIT
// A request to many plugins, its Reads started on parked call threads:
// every Read starts once, a Read that never returns holds none of the others
// back, a plugin at its bound is refused while the others read, and a stop
// while requests fan out ends within its bound.
#include <gtest/gtest.h>

#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "call_thread_pool.h"
#include "core_run.h"
#include "log_capture.h"
#include "wait.h"

namespace kit {
namespace {

const uint32_t kAll = 0xffffffff;
// The cookie of the request that parks call threads before a test's own.
const uint32_t kWarmCookie = 0x7;

bool requestRead(const Call& c) { return c.entry == "Read" && !c.startup && c.cookie != kWarmCookie; }
bool requestReadReturn(const Call& c) {
    return c.entry == "Return" && c.in == "Read" && !c.startup && c.cookie != kWarmCookie;
}

// Polls for at most 20 s (only a broken core takes that long).
bool waitUntil(const std::function<bool()>& done) {
    return vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(20)), 1, done);
}

class FanOut : public CoreRun {
  protected:
    // When a reader's Read stays inside it until its Close.
    enum class Hangs { Never, StartUp, Requests };
    // A reader that takes every request on services[1], and those of
    // parkThreads on services[2] when `warmed`.
    Plugin& addReader(const std::string& name, uint32_t id, Hangs hangs, bool warmed = true) {
        Plugin& reader = add(name, id);
        ++m_readers;
        reader.acceptsRead = true;
        reader.services[1] = kAll;
        reader.services[2] = warmed ? kAll : 0;
        Gate& closing = m_gates.emplace_back();
        reader.read = [this, &closing, &reader, hangs](const PlugInReadIn& in) {
            if (in.replyCookie == kWarmCookie) {
                m_warm.pass();
                return;
            }
            const bool startUp = in.data == nullptr && in.replyCookie == 0;
            if ((startUp && hangs == Hangs::StartUp) ||
                (!startUp && (hangs == Hangs::Requests || m_hanging.load() == &reader)))
                closing.pass();
        };
        reader.close = [this, &closing] {
            closing.shut();
            m_warm.shut();
        };
        return reader;
    }
    // Readers r00.so, r01.so, ...; the first `warmed` take parkThreads' request.
    std::vector<Plugin*> addReaders(size_t n, const std::function<Hangs(size_t)>& hangs,
                                    size_t warmed = SIZE_MAX) {
        std::vector<Plugin*> readers;
        for (size_t i = 0; i < n; ++i) {
            const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
            readers.push_back(
                &addReader("r" + index + ".so", 0x100 + static_cast<uint32_t>(i), hangs(i), i < warmed));
        }
        return readers;
    }
    // Parks `count` call threads, one per warmed reader: a request whose
    // Reads stay inside until all of them have started, each on a thread of
    // its own, then return. After every start-up Read has begun: one that
    // stays inside would take a parked thread for good.
    void parkThreads(size_t count) {
        ASSERT_TRUE(
            journal.waitForCount([](const Call& c) { return c.entry == "Read" && c.startup; }, m_readers));
        ASSERT_EQ(send(event(0, PE_SELECT_3, 0x1, kWarmCookie), "warm"), PE_OK);
        const auto warm = [](const Call& c) { return c.entry == "Read" && c.cookie == kWarmCookie; };
        ASSERT_TRUE(journal.waitForCount(warm, count));
        m_warm.open(static_cast<unsigned>(count));
        ASSERT_TRUE(waitUntil([count] { return callThreadCounts().parked >= count; }))
            << callThreadCounts().parked << " parked";
    }
    // After the stop: each reader's last request Read (with `each`, it had
    // one) returned before its Unload, and the stop waited for no call it
    // could not account for, which it would warn of after its bound.
    void expectReadsEndedBeforeUnload(const std::vector<Plugin*>& readers, bool each) const {
        const std::vector<Call> all = journal.all();
        for (const Plugin* reader : readers) {
            long lastReturn = -1, unloaded = -1;
            for (const Call& c : all) {
                if (c.plugin == reader->name() && requestReadReturn(c))
                    lastReturn = static_cast<long>(c.order);
                if (c.is(reader->name(), "Unload")) unloaded = static_cast<long>(c.order);
            }
            EXPECT_TRUE(!each || lastReturn >= 0) << reader->name() << " had no request Read";
            EXPECT_GT(unloaded, lastReturn) << reader->name();
        }
        EXPECT_TRUE(log.find(wxLOG_Warning, {"still has"}).empty()) << log.dump();
    }
    static _PlugInEvent request(uint32_t cookie) { return event(0, PE_SELECT_2, 0, cookie); }
    // Reads of the request whose data is `data`, per plugin.
    size_t readsOf(const std::string& plugin, const std::string& data) const {
        return journal.count(
            [&](const Call& c) { return requestRead(c) && c.plugin == plugin && c.bytes == data; });
    }

    // Set before a request: this reader's request Reads stay inside it.
    std::atomic<const Plugin*> m_hanging{nullptr};
    LogCapture log;

  private:
    size_t m_readers = 0;
    Gate m_warm;
    std::deque<Gate> m_gates;
};

struct ReadCase {
    const char* name;
    size_t readers;
    size_t parked;  // threads parked before; the other readers' start-up Reads stay inside
    size_t requests;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class EveryRead : public FanOut, public ::testing::WithParamInterface<ReadCase> {};

// Each request, sent once the threads of the last one have parked again,
// starts one Read in every reader, with its own data and cookie.
TEST_P(EveryRead, StartsOnceWithTheRequestsDataAndCookie) {
    const ReadCase& c = GetParam();
    const std::vector<Plugin*> readers = addReaders(
        c.readers, [&c](size_t i) { return i < c.parked ? Hangs::Never : Hangs::StartUp; }, c.parked);
    const auto running = start();
    parkThreads(c.parked);
    for (size_t r = 0; r < c.requests; ++r) {
        const size_t parked = callThreadCounts().parked;
        const std::string data = "q" + std::to_string(r);
        ASSERT_EQ(send(request(0x40 + static_cast<uint32_t>(r)), data), PE_OK);
        ASSERT_TRUE(journal.waitForCount(requestReadReturn, c.readers * (r + 1))) << data;
        for (const Plugin* reader : readers) ASSERT_EQ(readsOf(reader->name(), data), 1u) << reader->name();
        for (const Call& read :
             journal.where([&](const Call& x) { return requestRead(x) && x.bytes == data; })) {
            EXPECT_EQ(read.cookie, 0x40 + r) << read.plugin;
            EXPECT_EQ(read.length, data.size()) << read.plugin;
        }
        // The threads it took park again, for the next request.
        ASSERT_TRUE(waitUntil([&] { return callThreadCounts().parked >= parked; }));
    }
    EXPECT_EQ(journal.count(requestRead), c.readers * c.requests) << "a Read started twice";
}

INSTANTIATE_TEST_SUITE_P(Requests, EveryRead,
                         ::testing::Values(ReadCase{"One", 1, 1, 4}, ReadCase{"Four", 4, 4, 6},
                                           ReadCase{"Sixteen", 16, 16, 6},
                                           // parked and new threads in one request
                                           ReadCase{"SixteenFiveParked", 16, 5, 3},
                                           ReadCase{"Forty", 40, 40, 3}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct HangCase {
    const char* name;
    bool every;  // every Read hangs, or only the first reader's in list order
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class HangingRead : public FanOut, public ::testing::WithParamInterface<HangCase> {};

// A Read that never returns, in the plugin first in the list (whose Read
// starts first) or in every plugin, keeps no other Read of its request from
// starting. Close ends them, and the stop waits for them.
TEST_P(HangingRead, HoldsNoOtherReadOfItsRequestBack) {
    const size_t n = 16;
    const bool every = GetParam().every;
    const std::vector<Plugin*> readers =
        addReaders(n, [every](size_t) { return every ? Hangs::Requests : Hangs::Never; });
    {
        const auto running = start();
        parkThreads(n);
        for (const _PlugInInfo& info : core().plugins()) {
            if (info.loadInfo.acceptsRead == 0) continue;
            for (const Plugin* reader : readers)
                if (reader->name() == info.fileName) m_hanging = reader;
            break;
        }
        ASSERT_NE(m_hanging.load(), nullptr);
        ASSERT_EQ(send(request(0x51), "stay"), PE_OK);
        ASSERT_TRUE(journal.waitForCount(requestRead, n))
            << journal.count(requestRead) << " of " << n << " started";
        for (const Plugin* reader : readers) EXPECT_EQ(readsOf(reader->name(), "stay"), 1u) << reader->name();
        EXPECT_EQ(journal.count(requestReadReturn), every ? 0u : n - 1);
    }
    // Stopped: Close let the Reads go.
    expectReadsEndedBeforeUnload(readers, true);
    EXPECT_TRUE(log.find(wxLOG_Warning, {}).empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Requests, HangingRead,
                         ::testing::Values(HangCase{"FirstInLine", false}, HangCase{"Every", true}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

// A plugin with PE_MAX_CALLS_PER_PLUGIN Reads inside is refused the next one
// (PE_PLUGIN_BUSY, told once in the log); the request's other Reads start.
TEST_F(FanOut, PluginAtItsBoundIsRefusedWhileTheOthersRead) {
    Plugin& busy = addReader("busy.so", 0x90, Hangs::Requests);
    const std::vector<Plugin*> others = addReaders(4, [](size_t) { return Hangs::Never; });
    const auto running = start();
    parkThreads(5);
    for (int r = 0; r < PE_MAX_CALLS_PER_PLUGIN; ++r)
        ASSERT_EQ(send(request(0), "q" + std::to_string(r)), PE_OK);
    ASSERT_TRUE(journal.waitForCount([&](const Call& c) { return requestRead(c) && c.plugin == busy.name(); },
                                     PE_MAX_CALLS_PER_PLUGIN));
    for (int r = 0; r < 2; ++r) EXPECT_EQ(send(request(0), "over" + std::to_string(r)), PE_PLUGIN_BUSY);
    for (const Plugin* reader : others) {
        EXPECT_TRUE(journal.waitForCount(
            [&](const Call& c) {
                return requestRead(c) && c.plugin == reader->name() && c.startsWith("over");
            },
            2))
            << reader->name();
    }
    EXPECT_EQ(readsOf(busy.name(), "over0") + readsOf(busy.name(), "over1"), 0u);
    // Told on the scheduler's next tick.
    const std::string told = "plugin busy.so has " + std::to_string(PE_MAX_CALLS_PER_PLUGIN) +
                             " calls running that have not returned";
    EXPECT_TRUE(waitUntil([&] { return !log.find(wxLOG_Warning, {told}).empty(); })) << log.dump();
    EXPECT_EQ(log.find(wxLOG_Warning, {told}).size(), 1u) << log.dump();
}

// Requests sent without a pause from a thread of the test while the core
// stops: each is taken or refused with PE_STOPPING, and every Read that
// started returns before its plugin's Unload.
TEST_F(FanOut, StopWhileRequestsFanOutEndsWithEveryReadReturned) {
    const size_t n = 16;
    const std::vector<Plugin*> readers =
        addReaders(n, [](size_t i) { return i % 4 == 0 ? Hangs::Requests : Hangs::Never; });
    const auto running = start();
    parkThreads(n);
    std::vector<int32_t> statuses;
    std::thread sender([&] {
        for (uint32_t r = 1;; ++r) {
            const int32_t status = send(request(0x1000 + r), "go");
            statuses.push_back(status);
            if (status == PE_STOPPING) return;
        }
    });
    // Under way: at least a few requests' Reads have started.
    ASSERT_TRUE(journal.waitForCount(requestRead, 4 * n));
    auto stopped = std::async(std::launch::async, [this] { core().Stop(); });
    const bool inTime = stopped.wait_for(std::chrono::milliseconds(ServiceCore::kCallDrainMilliseconds) +
                                         std::chrono::seconds(30)) == std::future_status::ready;
    sender.join();
    ASSERT_TRUE(inTime) << "the stop did not end";
    // The readers that keep their Reads inside reach their bound.
    for (size_t i = 0; i + 1 < statuses.size(); ++i)
        ASSERT_TRUE(statuses[i] == PE_OK || statuses[i] == PE_PLUGIN_BUSY)
            << "request " << i << ": " << statuses[i];
    EXPECT_EQ(journal.count(requestReadReturn), journal.count(requestRead));
    expectReadsEndedBeforeUnload(readers, false);
    EXPECT_TRUE(log.find(wxLOG_Warning, {"could not be started"}).empty()) << log.dump();
}

}  // namespace
}  // namespace kit
