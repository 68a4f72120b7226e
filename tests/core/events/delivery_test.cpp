// SPDX-License-Identifier: MIT
// The event handler thread: who receives each event and how, in which order,
// and when the one shared copy of its data is freed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core_run.h"

namespace kit {
namespace {

class DeliveryTest : public CoreRun {};

// The core's frees of the buffer that `delivery` received, up to the next
// allocation at that address.
std::vector<Call> freesOf(const std::vector<Call>& calls, const Call& delivery) {
    std::vector<Call> out;
    for (const Call& c : calls) {
        if (c.order <= delivery.order || c.plugin != "core" || c.data != delivery.data) continue;
        if (c.entry == "Alloc") break;
        if (c.entry == "Free") out.push_back(c);
    }
    return out;
}

// The buffers `plugin` gave back.
std::vector<Sending> releasesOf(const Journal& journal, const std::string& plugin) {
    std::vector<Sending> out;
    for (const Sending& s : journal.sends(plugin))
        if (s.send.flags == PE_RELEASE) out.push_back(s);
    return out;
}

// Keeps every buffer delivered by Write.
bool keepWrites(const Call& c) { return c.entry == "Write" && c.data != nullptr; }

// Data that is not one of the core's own documents.
bool fromAPlugin(const Call& c) { return c.data != nullptr && !c.startsWith("<?xml"); }

struct Case {
    const char* data;
    uint32_t flags;
    uint32_t source;  // 0: the sender's own ID
    uint32_t eventClass;
    // How first.so, masks.so, nowrite.so and sender.so get it: "W", "I2",
    // "I3" or "-".
    const char* expected[4];
};

const char* const kPlugins[4] = {"first.so", "masks.so", "nowrite.so", "sender.so"};

const Case kCases[] = {
    {"plain", 0x1, 0, 0x2, {"W", "-", "-", "-"}},
    {"targeted-first", 0x101, 0x60000, 0x2, {"W", "I2", "I2", "I2"}},
    {"targeted-masks", 0x101, 0x20, 0x2, {"I2", "-", "I2", "I2"}},
    {"targeted-nowrite", 0x101, 0x30, 0x2, {"I2", "I2", "-", "I2"}},
    {"targeted-nobody", 0x100, 0x99, 0x2, {"I2", "I2", "I2", "I2"}},
    {"control", 0x800, 0, 0, {"I3", "I3", "I3", "I3"}},
    {"control-selected", 0x801, 0, 0x2, {"I3", "I3", "I3", "I3"}},
    {"both-nowrite", 0x900, 0x30, 0, {"I2", "I2", "I3", "I2"}},
    {"both-first", 0x901, 0x60000, 0x2, {"I3", "I2", "I2", "I2"}},
    {"no-match", 0x2, 0, 0x3, {"-", "-", "-", "-"}},
    {"no-selector", 0x0, 0, 0x0, {"-", "-", "-", "-"}},
    {"top-byte", 0x2, 0, 0x01000002, {"W", "-", "-", "-"}},
    {"request-word", 0x2, 0, 0x00800002, {"-", "-", "-", "-"}},
    {"release-bits", 0x201, 0, 0x2, {"W", "-", "-", "-"}},
    {"cancel-word", 0x1000, 0, 0x0, {"-", "-", "-", "-"}},
};

// Events sent during Open wait for the event handler thread, then reach the
// plugins by the delivery table; one copy of the data serves every receiver.
TEST_F(DeliveryTest, WhoReceivesWhat) {
    // first.so is first in the list whatever the directory order.
    Plugin& first = add("first.so", PE_FIRST_PLUGIN_ID);
    first.acceptsWrite = true;
    first.services[0] = 0xFFFFFFFFu;
    first.services[1] = 0x02000002u;
    add("masks.so", 0x20).acceptsWrite = true;
    add("nowrite.so", 0x30).allServices(0xFFFFFFFFu);
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        for (const Case& c : kCases)
            sender.send(event(c.source != 0 ? c.source : sender.id, c.flags, c.eventClass), c.data);
        sender.send(sender.event(0x1, 0x2), "last");
        return 0;
    };
    const auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("last", "first.so", 1));

    for (const Sending& s : journal.sends("sender.so")) EXPECT_EQ(s.status(), PE_OK) << s.send.bytes;
    const std::vector<Call> calls = journal.all();
    for (const Case& c : kCases) {
        const std::vector<Call> got =
            select(Journal::deliveriesIn(calls, c.data), [&](const Call& d) { return d.bytes == c.data; });
        std::set<const void*> pointers;
        for (int p = 0; p < 4; ++p) {
            const std::vector<Call> mine =
                select(got, [&](const Call& d) { return d.plugin == kPlugins[p]; });
            const std::string expected = c.expected[p];
            if (expected == "-") {
                EXPECT_TRUE(mine.empty()) << c.data << " reached " << kPlugins[p];
                continue;
            }
            ASSERT_EQ(mine.size(), 1u) << c.data << " to " << kPlugins[p];
            EXPECT_EQ(mine[0].how(), expected) << c.data << " to " << kPlugins[p];
            EXPECT_EQ(mine[0].bytes, c.data);
            pointers.insert(mine[0].data);
            if (expected == "W") {
                EXPECT_EQ(mine[0].flags, c.flags);
                EXPECT_EQ(mine[0].eventClass, c.eventClass);
                EXPECT_EQ(mine[0].sourceId, c.source != 0 ? c.source : 0x40u);
            }
        }
        // Every receiver of one event sees the same buffer.
        EXPECT_LE(pointers.size(), 1u) << c.data;
    }
    // In the order sent, and only after every plugin was opened.
    uint64_t lastOpen = 0;
    for (const Call& c : calls)
        if (c.entry == "Open") lastOpen = c.order;
    std::vector<std::string> order;
    for (const Call& c : calls) {
        if (c.plugin != "first.so" || !c.delivery() || !fromAPlugin(c)) continue;
        EXPECT_GT(c.order, lastOpen) << c.bytes << " delivered before the last Open";
        order.push_back(c.bytes);
    }
    std::vector<std::string> expectedOrder;
    for (const Case& c : kCases)
        if (std::string(c.expected[0]) != "-") expectedOrder.push_back(c.data);
    expectedOrder.push_back("last");
    EXPECT_EQ(order, expectedOrder);
}

// Events sent from Load and Open are delivered after the start, in order.
TEST_F(DeliveryTest, EventsSentDuringLoadAndOpenInOrder) {
    Plugin& early = add("early.so", 0x40);
    early.load = [&early](PlugInLoadOut&) {
        for (int n = 0; n < 3; ++n) early.send(early.event(0x1, 0x2), "load" + std::to_string(n));
        return 0;
    };
    early.open = [&early] {
        for (int n = 0; n < 3; ++n) early.send(early.event(0x1, 0x2), "open" + std::to_string(n));
        return 0;
    };
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.services[0] = 0xFFFFFFFFu;
    const auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("open2", "sink.so", 1));
    std::vector<std::string> got;
    for (const Call& c : journal.deliveries("", "sink.so"))
        if (fromAPlugin(c)) got.push_back(c.bytes);
    EXPECT_EQ(got, (std::vector<std::string>{"load0", "load1", "load2", "open0", "open1", "open2"}));
}

// Several senders at once: an event whose FlatPluginEvent call returned
// before another's began is delivered first, to every receiver alike.
TEST_F(DeliveryTest, OrderAcrossSenders) {
    const int kSenders = 3;
    const unsigned kEach = 150;
    // Each sender sends from a thread of its own, started at Open and
    // joined at Close.
    std::thread threads[kSenders];
    for (int s = 0; s < kSenders; ++s) {
        const std::string tag(1, static_cast<char>('a' + s));
        Plugin& sender = add("sender" + tag + ".so", 0x40 + s);
        std::thread& thread = threads[s];
        sender.open = [&sender, &thread, tag] {
            thread = std::thread([&sender, tag] {
                for (unsigned n = 0; n < kEach; ++n)
                    sender.send(sender.event(0x1, 0x2), tag + std::to_string(n));
            });
            return 0;
        };
        sender.close = [&thread] { thread.join(); };
    }
    Plugin& sink1 = add("sink1.so", 0x20);
    sink1.acceptsWrite = true;
    sink1.services[0] = 0xFFFFFFFFu;
    // The second sink keeps every buffer and gives each back on a thread of
    // its own.
    Plugin& sink2 = add("sink2.so", 0x21);
    sink2.acceptsWrite = true;
    sink2.services[0] = 0xFFFFFFFFu;
    Releaser releaser(sink2);
    sink2.open = [&releaser] {
        releaser.start();
        return 0;
    };
    sink2.deliver = [&releaser](const Call& c) { return keepWrites(c) && releaser.keep(c.data); };
    sink2.close = [&releaser] { releaser.stop(); };
    auto running = start();
    for (const char* sink : {"sink1.so", "sink2.so"}) {
        ASSERT_TRUE(journal.waitFor([&](const std::vector<Call>& calls) {
            size_t n = 0;
            for (const Call& c : Journal::deliveriesIn(calls, "", sink)) n += c.bytes.size() > 1 ? 1 : 0;
            return n >= kSenders * kEach;
        })) << sink;
    }
    stop();  // every kept buffer is given back at Close

    // Position of each event in the journal: its call's begin and end, and
    // its Write at each sink.
    std::map<std::string, std::pair<uint64_t, uint64_t>> calls;
    for (const Sending& s : journal.sends())
        if (s.send.flags != PE_RELEASE && s.returned()) calls[s.send.bytes] = {s.send.order, s.sent->order};
    std::vector<std::string> seen[2];
    int k = 0;
    for (const char* sink : {"sink1.so", "sink2.so"}) {
        for (const Call& c : journal.deliveries("", sink))
            if (calls.count(c.bytes) != 0) seen[k].push_back(c.bytes);
        ++k;
    }
    ASSERT_EQ(seen[0].size(), kSenders * kEach);
    EXPECT_EQ(seen[0], seen[1]);
    // Walk in delivery order: no event may come after one that was sent
    // only once its own call had returned.
    uint64_t latestBegin = 0;
    std::string latest;
    for (const std::string& name : seen[0]) {
        const auto [begin, end] = calls[name];
        EXPECT_FALSE(end < latestBegin)
            << name << " delivered after " << latest << ", which was sent after it";
        if (begin > latestBegin) {
            latestBegin = begin;
            latest = name;
        }
    }
}

// An event sent from inside Write is queued behind the events already
// waiting and delivered in the same drain.
TEST_F(DeliveryTest, SentFromInsideWrite) {
    Plugin& sender = add("sender.so", 0x40);
    sender.load = [&sender](PlugInLoadOut&) {
        sender.send(sender.event(0x1, 0x2), "first");
        sender.send(sender.event(0x1, 0x2), "second");
        return 0;
    };
    Plugin& first = add("first.so", PE_FIRST_PLUGIN_ID);
    first.acceptsWrite = true;
    first.services[0] = 0xFFFFFFFFu;
    first.deliver = [&first](const Call& c) {
        if (c.bytes == "first") first.send(first.event(0x1, 0x2), "inner");
        return false;
    };
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.services[0] = 0xFFFFFFFFu;
    const auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("inner", "sink.so", 1));
    const std::vector<Sending> inner = journal.sends("first.so", "Write");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].status(), PE_OK);
    for (const char* plugin : {"first.so", "sink.so"}) {
        std::vector<std::string> got;
        for (const Call& c : journal.deliveries("", plugin))
            if (fromAPlugin(c)) got.push_back(c.bytes);
        EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "inner"})) << plugin;
    }
}

// Without data, or with a length but no buffer, or a buffer of length 0:
// delivered with data null and length 0.
TEST_F(DeliveryTest, EventsWithoutData) {
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        sender.send(sender.event(0x1, 0x11));
        _PlugInEvent lengthOnly = sender.event(0x1, 0x12);
        lengthOnly.length = 7;
        sender.send(lengthOnly);
        static char empty[1];
        _PlugInEvent emptyBuffer = sender.event(0x1, 0x13);
        emptyBuffer.data = empty;
        sender.send(emptyBuffer);
        return 0;
    };
    // Would keep and at once give back any buffer it got.
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.services[0] = 0xFFFFFFFFu;
    sink.deliver = [&sink](const Call& c) { return keepWrites(c) && sink.release(c.data) == PE_OK; };
    const auto running = start();
    auto writes = [](const Call& c) { return c.is("sink.so", "Write"); };
    ASSERT_TRUE(journal.waitForCount(writes, 3));
    const std::vector<Call> got = journal.where(writes);
    for (uint32_t eventClass : {0x11u, 0x12u, 0x13u}) {
        const std::vector<Call> mine = select(got, [&](const Call& c) { return c.eventClass == eventClass; });
        ASSERT_EQ(mine.size(), 1u) << eventClass;
        EXPECT_EQ(mine[0].length, 0u) << eventClass;
        EXPECT_EQ(mine[0].data, nullptr) << eventClass;
    }
    EXPECT_TRUE(releasesOf(journal, "sink.so").empty()) << "nothing to keep";
}

// Two plugins keep one buffer: it is freed at the second holder's release,
// not before; releases by a holder that has no hold change nothing.
TEST_F(DeliveryTest, KeptByTwoFreedAtTheSecondRelease) {
    Plugin& first = add("first.so", PE_FIRST_PLUGIN_ID);
    Plugin& second = add("second.so", 0x20);
    for (Plugin* keeper : {&first, &second}) {
        keeper->acceptsWrite = true;
        keeper->services[0] = 0xFFFFFFFFu;
        keeper->deliver = keepWrites;
    }
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        sender.send(sender.event(0x1, 0x2), "kept");
        sender.send(sender.event(0x800, 0), "marker");
        return 0;
    };
    const auto running = start();
    // The marker is delivered once the pass over "kept" is over.
    ASSERT_TRUE(journal.waitForDeliveries("marker", "second.so", 1));
    const std::vector<Call> kept = journal.deliveries("kept");
    ASSERT_EQ(kept.size(), 2u);
    const void* p = kept[0].data;
    EXPECT_EQ(kept[1].data, p);
    EXPECT_TRUE(freesOf(journal.all(), kept[0]).empty()) << "freed while two plugins keep it";

    EXPECT_EQ(first.release(p), PE_OK);
    // The same holder again; an ID that no plugin has, and the core's own,
    // are refused.
    _PlugInEvent release = event(PE_FIRST_PLUGIN_ID, PE_RELEASE, 0);
    release.data = const_cast<void*>(p);
    EXPECT_EQ(send(release), PE_OK);
    release.sourceId = 0x77;
    EXPECT_EQ(send(release), PE_NOT_HOLDER);
    release.sourceId = PE_CORE_ID;
    EXPECT_EQ(send(release), PE_NOT_HOLDER);
    EXPECT_TRUE(freesOf(journal.all(), kept[0]).empty()) << "freed while second.so keeps it";

    EXPECT_EQ(second.release(p), PE_OK);
    const std::vector<Sending> last = releasesOf(journal, "second.so");
    ASSERT_EQ(last.size(), 1u);
    ASSERT_TRUE(last[0].returned());
    const std::vector<Call> frees = freesOf(journal.all(), kept[0]);
    ASSERT_EQ(frees.size(), 1u);
    // Freed inside the releasing call.
    EXPECT_GT(frees[0].order, last[0].send.order);
    EXPECT_LT(frees[0].order, last[0].sent->order);
    // Once freed, a release of the old address is ignored.
    release.sourceId = 0x20;
    EXPECT_EQ(send(release), PE_OK);
}

// A plugin that releases from inside its own Write leaves the buffer to the
// plugins after it; it is freed at the end of the pass.
TEST_F(DeliveryTest, ReleaseFromInsideWriteFreesAtTheEndOfThePass) {
    Plugin& first = add("first.so", PE_FIRST_PLUGIN_ID);
    first.acceptsWrite = true;
    first.services[0] = 0xFFFFFFFFu;
    first.deliver = [&first](const Call& c) { return keepWrites(c) && first.release(c.data) == PE_OK; };
    Plugin& later1 = add("later1.so", 0x20);
    later1.acceptsWrite = true;
    later1.services[0] = 0xFFFFFFFFu;
    // Takes events by IOCTL only, keeps them and gives them back at once.
    Plugin& later2 = add("later2.so", 0x21);
    later2.services[0] = 0xFFFFFFFFu;
    later2.deliver = [&later2](const Call& c) {
        return c.entry == "IOCTL" && c.data != nullptr && later2.release(c.data) == PE_OK;
    };
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        sender.send(event(0x60000, 0x101, 0x2), "inside");
        return 0;
    };
    const auto running = start();
    ASSERT_TRUE(journal.waitFor([&](const std::vector<Call>& calls) {
        const std::vector<Call> got = Journal::deliveriesIn(calls, "inside");
        return got.size() == 4 && !freesOf(calls, got[0]).empty();
    }));
    const std::vector<Call> calls = journal.all();
    const std::vector<Call> got = Journal::deliveriesIn(calls, "inside");
    const void* p = got[0].data;
    const std::vector<Sending> released = releasesOf(journal, "first.so");
    ASSERT_EQ(released.size(), 1u);
    ASSERT_TRUE(released[0].returned());
    EXPECT_EQ(released[0].status(), PE_OK);
    const std::vector<Call> frees = freesOf(calls, got[0]);
    ASSERT_EQ(frees.size(), 1u);
    for (const Call& c : got) {
        EXPECT_EQ(c.data, p) << c.plugin;
        EXPECT_EQ(c.bytes, "inside") << c.plugin;
        EXPECT_LT(c.order, frees[0].order) << c.plugin << " got the buffer after it was freed";
    }
    EXPECT_GT(frees[0].order, released[0].sent->order);
}

}  // namespace
}  // namespace kit
