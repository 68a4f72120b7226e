// SPDX-License-Identifier: MIT
// The event handler thread: who receives each event and how, in which order,
// and when the one shared copy of its data is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core_run.h"

namespace kit {
namespace {

using kit::Config;

class DeliveryTest : public CoreRun {};

// The core's frees of the buffer that `delivery` received, up to the next
// allocation at that address.
std::vector<kit::Record> freesOf(const std::vector<kit::Record>& records, const kit::Record& delivery) {
    const uint64_t p = delivery.num("data");
    std::vector<kit::Record> out;
    for (const kit::Record& r : records) {
        if (r.order <= delivery.order || r.plugin() != "core" || r.num("data") != p) continue;
        if (r.entry() == "Alloc") break;
        if (r.entry() == "Free") out.push_back(r);
    }
    return out;
}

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
    install("first.so",
            Config().id(PE_FIRST_PLUGIN_ID).acceptsWrite().service(1, 0xFFFFFFFFu).service(2, 0x02000002u));
    install("masks.so", Config().id(0x20).acceptsWrite());
    install("nowrite.so", Config().id(0x30).services(0xFFFFFFFFu));
    Config sender;
    sender.id(0x40);
    for (const Case& c : kCases) {
        std::string args =
            "flags=" + kit::hex(c.flags) + " class=" + kit::hex(c.eventClass) + " data=" + c.data;
        if (c.source != 0) args += " source=" + kit::hex(c.source);
        sender.send("open", args);
    }
    sender.send("open", "flags=0x1 class=0x2 data=last");
    install("sender.so", sender);
    start();
    ASSERT_TRUE(waitForDeliveries("last", "first.so", 1));

    for (const Sent& s : sends("sender.so")) EXPECT_EQ(s.status(), PE_OK) << s.begin.str("bytes");
    const std::vector<kit::Record> records = m_rec.all();
    for (const Case& c : kCases) {
        const std::vector<kit::Record> got = kit::select(
            deliveriesIn(records, c.data), [&](const kit::Record& r) { return r.str("bytes") == c.data; });
        std::set<uint64_t> pointers;
        for (int p = 0; p < 4; ++p) {
            const std::vector<kit::Record> mine = kit::select(got, kit::pluginIs(kPlugins[p]));
            const std::string expected = c.expected[p];
            if (expected == "-") {
                EXPECT_TRUE(mine.empty()) << c.data << " reached " << kPlugins[p];
                continue;
            }
            ASSERT_EQ(mine.size(), 1u) << c.data << " to " << kPlugins[p];
            EXPECT_EQ(how(mine[0]), expected) << c.data << " to " << kPlugins[p];
            EXPECT_EQ(mine[0].str("bytes"), c.data);
            pointers.insert(mine[0].num("data"));
            if (expected == "W") {
                EXPECT_EQ(mine[0].num("flags"), c.flags);
                EXPECT_EQ(mine[0].num("class"), c.eventClass);
                EXPECT_EQ(mine[0].num("source"), c.source != 0 ? c.source : 0x40u);
            }
        }
        // Every receiver of one event sees the same buffer.
        EXPECT_LE(pointers.size(), 1u) << c.data;
    }
    // In the order sent, and only after every plugin was opened.
    const long lastOpen = [&] {
        long last = -1;
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].entry() == "Open") last = static_cast<long>(i);
        return last;
    }();
    std::vector<std::string> order;
    for (size_t i = 0; i < records.size(); ++i) {
        const kit::Record& r = records[i];
        if (r.plugin() != "first.so" || (r.entry() != "Write" && r.entry() != "IOCTL")) continue;
        if (!r.has("bytes") || r.str("bytes").rfind("<?xml", 0) == 0) continue;
        EXPECT_GT(static_cast<long>(i), lastOpen) << r.str("bytes") << " delivered before the last Open";
        order.push_back(r.str("bytes"));
    }
    std::vector<std::string> expectedOrder;
    for (const Case& c : kCases)
        if (std::string(c.expected[0]) != "-") expectedOrder.push_back(c.data);
    expectedOrder.push_back("last");
    EXPECT_EQ(order, expectedOrder);
}

// Events sent from Load and Open are delivered after the start, in order.
TEST_F(DeliveryTest, EventsSentDuringLoadAndOpenInOrder) {
    install("early.so", Config()
                            .id(0x40)
                            .send("load", "flags=0x1 class=0x2 count=3 data=load%n")
                            .send("open", "flags=0x1 class=0x2 count=3 data=open%n"));
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    ASSERT_TRUE(waitForDeliveries("open2", "sink.so", 1));
    std::vector<std::string> got;
    for (const kit::Record& r : deliveries("", "sink.so"))
        if (r.str("bytes").rfind("<?xml", 0) != 0) got.push_back(r.str("bytes"));
    EXPECT_EQ(got, (std::vector<std::string>{"load0", "load1", "load2", "open0", "open1", "open2"}));
}

// Several senders at once: an event whose FlatPluginEvent call returned
// before another's began is delivered first, to every receiver alike.
TEST_F(DeliveryTest, OrderAcrossSenders) {
    const int kSenders = 3;
    const unsigned kEach = 150;
    for (int s = 0; s < kSenders; ++s) {
        const std::string tag(1, static_cast<char>('a' + s));
        install("sender" + tag + ".so",
                Config().id(0x40 + s).ownThread(true).send(
                    "thread", "flags=0x1 class=0x2 count=" + std::to_string(kEach) + " data=" + tag + "%n"));
    }
    install("sink1.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    install("sink2.so",
            Config().id(0x21).acceptsWrite().service(1, 0xFFFFFFFFu).keep("write").release("thread"));
    start();
    for (const char* sink : {"sink1.so", "sink2.so"}) {
        ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
            size_t n = 0;
            for (const kit::Record& r : deliveriesIn(records, "", sink))
                n += r.str("bytes").size() > 1 ? 1 : 0;
            return n >= kSenders * kEach;
        })) << sink;
    }
    stop();  // every kept buffer is given back at Close

    // Position of each event in the recorder: its call's begin and end, and
    // its Write at each sink.
    std::map<std::string, std::pair<uint64_t, uint64_t>> calls;
    for (const Sent& s : sends()) calls[s.begin.str("bytes")] = {s.begin.order, s.end.order};
    std::vector<std::string> seen[2];
    int k = 0;
    for (const char* sink : {"sink1.so", "sink2.so"}) {
        for (const kit::Record& r : deliveries("", sink))
            if (calls.count(r.str("bytes")) != 0) seen[k].push_back(r.str("bytes"));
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
    install("sender.so", Config()
                             .id(0x40)
                             .send("load", "flags=0x1 class=0x2 data=first")
                             .send("load", "flags=0x1 class=0x2 data=second"));
    install("first.so", Config()
                            .id(PE_FIRST_PLUGIN_ID)
                            .acceptsWrite()
                            .service(1, 0xFFFFFFFFu)
                            .send("write", "match=first flags=0x1 class=0x2 data=inner"));
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    ASSERT_TRUE(waitForDeliveries("inner", "sink.so", 1));
    const std::vector<Sent> inner = sends("first.so", "write");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].status(), PE_OK);
    for (const char* plugin : {"first.so", "sink.so"}) {
        std::vector<std::string> got;
        for (const kit::Record& r : deliveries("", plugin))
            if (r.str("bytes").rfind("<?xml", 0) != 0) got.push_back(r.str("bytes"));
        EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "inner"})) << plugin;
    }
}

// Without data, or with a length but no buffer, or a buffer of length 0:
// delivered with data null and length 0.
TEST_F(DeliveryTest, EventsWithoutData) {
    install("sender.so", Config()
                             .id(0x40)
                             .send("open", "flags=0x1 class=0x11")
                             .send("open", "flags=0x1 class=0x12 length=7")
                             .send("open", "flags=0x1 class=0x13 data=\"\""));
    install("sink.so",
            Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu).keep("write").release("inside"));
    start();
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        return kit::select(records, kit::pluginIs("sink.so", "Write")).size() >= 3;
    }));
    const std::vector<kit::Record> writes = m_rec.where(kit::pluginIs("sink.so", "Write"));
    for (uint32_t eventClass : {0x11u, 0x12u, 0x13u}) {
        const std::vector<kit::Record> mine =
            kit::select(writes, [&](const kit::Record& r) { return r.num("class") == eventClass; });
        ASSERT_EQ(mine.size(), 1u) << kit::hex(eventClass);
        EXPECT_EQ(mine[0].num("length"), 0u) << kit::hex(eventClass);
        EXPECT_EQ(mine[0].num("data"), 0u) << kit::hex(eventClass);
        EXPECT_EQ(mine[0].num("keep"), 0u) << "nothing to keep";
    }
    EXPECT_TRUE(sends("sink.so", "release").empty());
}

// Two plugins keep one buffer: it is freed at the second holder's release,
// not before; releases by a holder that has no hold change nothing.
TEST_F(DeliveryTest, KeptByTwoFreedAtTheSecondRelease) {
    const std::string first = install("first.so", Config()
                                                      .id(PE_FIRST_PLUGIN_ID)
                                                      .acceptsWrite()
                                                      .service(1, 0xFFFFFFFFu)
                                                      .keep("write")
                                                      .release("never"));
    const std::string second = install(
        "second.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu).keep("write").release("never"));
    install("sender.so", Config()
                             .id(0x40)
                             .send("open", "flags=0x1 class=0x2 data=kept")
                             .send("open", "flags=0x800 class=0 data=marker"));
    start();
    // The marker is delivered once the pass over "kept" is over.
    ASSERT_TRUE(waitForDeliveries("marker", "second.so", 1));
    const std::vector<kit::Record> kept = deliveries("kept");
    ASSERT_EQ(kept.size(), 2u);
    const uint64_t p = kept[0].num("data");
    EXPECT_EQ(kept[1].num("data"), p);
    EXPECT_TRUE(freesOf(m_rec.all(), kept[0]).empty()) << "freed while two plugins keep it";

    ASSERT_EQ(kit::control(first, "release"), 0);
    ASSERT_EQ(sends("first.so", "release").size(), 1u);
    EXPECT_EQ(sends("first.so", "release")[0].status(), PE_OK);
    // The same holder again; an ID that no plugin has, and the core's own,
    // are refused.
    _PlugInEvent release = event(PE_FIRST_PLUGIN_ID, PE_RELEASE, 0);
    release.data = reinterpret_cast<void*>(p);
    EXPECT_EQ(send(release), PE_OK);
    release.sourceId = 0x77;
    EXPECT_EQ(send(release), PE_NOT_HOLDER);
    release.sourceId = PE_CORE_ID;
    EXPECT_EQ(send(release), PE_NOT_HOLDER);
    EXPECT_TRUE(freesOf(m_rec.all(), kept[0]).empty()) << "freed while second.so keeps it";

    ASSERT_EQ(kit::control(second, "release"), 0);
    const std::vector<Sent> last = sends("second.so", "release");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].status(), PE_OK);
    const std::vector<kit::Record> frees = freesOf(m_rec.all(), kept[0]);
    ASSERT_EQ(frees.size(), 1u);
    // Freed inside the releasing call.
    EXPECT_GT(frees[0].order, last[0].begin.order);
    EXPECT_LT(frees[0].order, last[0].end.order);
    // Once freed, a release of the old address is ignored.
    release.sourceId = 0x20;
    EXPECT_EQ(send(release), PE_OK);
}

// A plugin that releases from inside its own Write leaves the buffer to the
// plugins after it; it is freed at the end of the pass.
TEST_F(DeliveryTest, ReleaseFromInsideWriteFreesAtTheEndOfThePass) {
    install("first.so", Config()
                            .id(PE_FIRST_PLUGIN_ID)
                            .acceptsWrite()
                            .service(1, 0xFFFFFFFFu)
                            .keep("write")
                            .release("inside"));
    install("later1.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    install("later2.so", Config().id(0x21).service(1, 0xFFFFFFFFu).keep("ioctl").release("inside"));
    install("sender.so", Config().id(0x40).send("open", "flags=0x101 source=0x60000 class=0x2 data=inside"));
    start();
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        const std::vector<kit::Record> got = deliveriesIn(records, "inside");
        return got.size() == 4 && !freesOf(records, got[0]).empty();
    }));
    const std::vector<kit::Record> records = m_rec.all();
    const std::vector<kit::Record> got = deliveriesIn(records, "inside");
    const uint64_t p = got[0].num("data");
    const std::vector<Sent> released = sends("first.so", "release");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].status(), PE_OK);
    const std::vector<kit::Record> frees = freesOf(records, got[0]);
    ASSERT_EQ(frees.size(), 1u);
    for (const kit::Record& r : got) {
        EXPECT_EQ(r.num("data"), p) << r.plugin();
        EXPECT_EQ(r.str("bytes"), "inside") << r.plugin();
        EXPECT_LT(r.order, frees[0].order) << r.plugin() << " got the buffer after it was freed";
    }
    EXPECT_GT(frees[0].order, released[0].end.order);
}

}  // namespace
}  // namespace kit
