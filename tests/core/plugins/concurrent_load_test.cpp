// SPDX-License-Identifier: MIT
// Plugins that send events and requests from inside Load and from their
// request-1 threads while dozens of later plugins are still being loaded, one
// of which moves to the front of the list. The router reads the plugin list
// the whole time; this test is meant to run under ThreadSanitizer too.
//
// The outcome does not depend on scheduling: every event is sent while the
// core runs and is delivered once the event handler thread starts, when every
// receiver is in the list, so each receiver gets every event, in each
// sender's order. Which receivers a request reaches depends on how far the
// load pass has come, so for requests only their completeness is checked.
#include <cstdio>
#include <map>

#include "core_fixture.h"

namespace {

using kit::Config;
using kit::Record;

constexpr int kSenders = 4;
constexpr int kReceivers = 36;
constexpr int kLoadEvents = 10;
constexpr int kThreadEvents = 30;
constexpr int kLoadRequests = 5;
constexpr int kThreadRequests = 10;

std::string numbered(const char* prefix, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%02d.so", prefix, i);
    return name;
}

class ConcurrentLoad : public CoreFixture {};

TEST_F(ConcurrentLoad, EventsAndRequestsDuringTheLoadPassAreAllTakenAndDelivered) {
    for (int i = 0; i < kSenders; ++i) {
        const std::string load = std::to_string(kLoadEvents), thread = std::to_string(kThreadEvents);
        dir.install(numbered("send", i),
                    Config()
                        .id(0x1000 + i)
                        .startThread()
                        .send("load", "flags=0x2 data=L%n count=" + load)
                        .send("load", "source=0 flags=0x8 data=q%n count=" + std::to_string(kLoadRequests))
                        .send("ioctl1", "flags=0x2 data=I%n count=" + thread)
                        .send("ioctl1", "source=0 cookie=0x55 flags=0x8 data=r%n count=" +
                                            std::to_string(kThreadRequests)));
    }
    for (int i = 0; i < kReceivers; ++i)
        dir.install(numbered("recv", i), Config()
                                             .id(0x2000 + i)
                                             .acceptsWrite()
                                             .service(2, 0xffffffff)
                                             .acceptsRead()
                                             .service(4, 0xffffffff));
    // The receiver listed last takes the front place, after all the others.
    std::vector<std::string> order = soInListingOrder();
    std::string front;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (it->rfind("recv", 0) == 0) {
            front = *it;
            break;
        }
    dir.writeFile(front + ".conf", Config()
                                       .id(PE_FIRST_PLUGIN_ID)
                                       .acceptsWrite()
                                       .service(2, 0xffffffff)
                                       .acceptsRead()
                                       .service(4, 0xffffffff)
                                       .text());

    startCore();
    ASSERT_EQ(core->plugins().size(), static_cast<size_t>(kSenders + kReceivers));
    EXPECT_EQ(core->plugins()[0].fileName, front);

    const size_t perReceiver = kSenders * (kLoadEvents + kThreadEvents);
    ASSERT_TRUE(
        recorder.waitForCount(kit::pluginWrite(), perReceiver * kReceivers, std::chrono::seconds(60)));
    ASSERT_TRUE(
        recorder.waitForCount([](const Record& r) { return r.entry() == "Return" && r.str("of") == "IOCTL"; },
                              kSenders, std::chrono::seconds(60)));
    core->Stop();

    auto all = recorder.all();
    size_t sends = 0;
    for (const Record& r : all) {
        if (!r.sendEnd()) continue;
        ++sends;
        EXPECT_EQ(r.snum("status"), PE_OK) << r.plugin() << " n=" << r.num("n");
    }
    EXPECT_EQ(sends, static_cast<size_t>(kSenders *
                                         (kLoadEvents + kThreadEvents + kLoadRequests + kThreadRequests)));

    // Each receiver: every event of every sender, in that sender's order.
    std::vector<std::string> expected;
    for (int n = 0; n < kLoadEvents; ++n) expected.push_back(std::to_string(n).insert(0, 1, 'L'));
    for (int n = 0; n < kThreadEvents; ++n) expected.push_back(std::to_string(n).insert(0, 1, 'I'));
    std::map<std::string, std::map<uint64_t, std::vector<std::string>>> got;
    for (const Record& r : all)
        if (kit::pluginWrite()(r)) got[r.plugin()][r.num("source")].push_back(r.str("bytes"));
    ASSERT_EQ(got.size(), static_cast<size_t>(kReceivers));
    for (const auto& [receiver, bySender] : got) {
        ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders)) << receiver;
        for (const auto& [sender, bytes] : bySender)
            EXPECT_EQ(bytes, expected) << receiver << " from " << sender;
    }

    // Every request Read that started got its request's data and returned.
    for (const Record& r : all) {
        if (!kit::requestRead()(r)) continue;
        const std::string bytes = r.str("bytes");
        EXPECT_TRUE(bytes.size() >= 2 && (bytes[0] == 'q' || bytes[0] == 'r')) << bytes;
        EXPECT_EQ(r.num("cookie"), bytes[0] == 'r' ? 0x55u : 0u);
    }
    EXPECT_EQ(recorder.count(kit::requestRead()), recorder.count(kit::requestReadReturn()));
    EXPECT_EQ(recorder.count(kit::entryIs("Unload")), static_cast<size_t>(kSenders + kReceivers));
}

}  // namespace
