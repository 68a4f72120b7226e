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
#include <algorithm>
#include <cstdio>
#include <map>

#include "core_fixture.h"

namespace {

using kit::Call;
using kit::Plugin;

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
    // Each sender sends events and requests from Load and from its IOCTL
    // request 1; the replies have the cookie 0x55.
    auto sendNumbered = [](Plugin& p, uint32_t source, uint32_t flags, uint32_t cookie, char prefix,
                           int count) {
        for (int n = 0; n < count; ++n)
            p.send(kit::event(source, flags, 0, cookie), prefix + std::to_string(n));
    };
    for (int i = 0; i < kSenders; ++i) {
        Plugin& sender = add(numbered("send", i), 0x1000 + i);
        sender.startThread = true;
        sender.load = [&sender, sendNumbered](PlugInLoadOut&) {
            sendNumbered(sender, sender.id, 0x2, 0, 'L', kLoadEvents);
            sendNumbered(sender, 0, 0x8, 0, 'q', kLoadRequests);
            return 0;
        };
        sender.start = [&sender, sendNumbered](const PlugInIoctlIn&) {
            sendNumbered(sender, sender.id, 0x2, 0, 'I', kThreadEvents);
            sendNumbered(sender, 0, 0x8, 0x55, 'r', kThreadRequests);
        };
    }
    std::map<std::string, Plugin*> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        Plugin& receiver = add(numbered("recv", i), 0x2000 + i);
        receiver.acceptsWrite = true;
        receiver.acceptsRead = true;
        receiver.services[1] = 0xffffffff;
        receiver.services[3] = 0xffffffff;
        receivers[receiver.name()] = &receiver;
    }
    // The receiver listed last takes the front place, after all the others.
    std::vector<std::string> order = soInListingOrder();
    std::string front;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (it->rfind("recv", 0) == 0) {
            front = *it;
            break;
        }
    receivers[front]->id = PE_FIRST_PLUGIN_ID;

    startCore();
    ASSERT_EQ(core->plugins().size(), static_cast<size_t>(kSenders + kReceivers));
    EXPECT_EQ(core->plugins()[0].fileName, front);

    auto pluginWrite = [](const Call& c) { return c.entry == "Write" && c.sourceId != PE_CORE_ID; };
    auto requestRead = [](const Call& c) { return c.entry == "Read" && !c.startup; };
    const size_t perReceiver = kSenders * (kLoadEvents + kThreadEvents);
    ASSERT_TRUE(journal.waitFor(
        [&](const std::vector<Call>& calls) {
            return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), pluginWrite)) >=
                   perReceiver * kReceivers;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(journal.waitFor(
        [](const std::vector<Call>& calls) {
            return std::count_if(calls.begin(), calls.end(), [](const Call& c) {
                       return c.entry == "Return" && c.in == "IOCTL";
                   }) >= kSenders;
        },
        std::chrono::seconds(60)));
    core->Stop();

    const std::vector<Call> all = journal.all();
    size_t sends = 0;
    for (const kit::Sending& s : journal.sends()) {
        ++sends;
        EXPECT_EQ(s.status(), PE_OK) << s.send.plugin << " " << s.send.bytes;
    }
    EXPECT_EQ(sends, static_cast<size_t>(kSenders *
                                         (kLoadEvents + kThreadEvents + kLoadRequests + kThreadRequests)));

    // Each receiver: every event of every sender, in that sender's order.
    std::vector<std::string> expected;
    for (int n = 0; n < kLoadEvents; ++n) expected.push_back(std::to_string(n).insert(0, 1, 'L'));
    for (int n = 0; n < kThreadEvents; ++n) expected.push_back(std::to_string(n).insert(0, 1, 'I'));
    std::map<std::string, std::map<uint64_t, std::vector<std::string>>> got;
    for (const Call& c : all)
        if (pluginWrite(c)) got[c.plugin][c.sourceId].push_back(c.bytes);
    ASSERT_EQ(got.size(), static_cast<size_t>(kReceivers));
    for (const auto& [receiver, bySender] : got) {
        ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders)) << receiver;
        for (const auto& [sender, bytes] : bySender)
            EXPECT_EQ(bytes, expected) << receiver << " from " << sender;
    }

    // Every request Read that started got its request's data and returned.
    for (const Call& c : all) {
        if (!requestRead(c)) continue;
        EXPECT_TRUE(c.bytes.size() >= 2 && (c.bytes[0] == 'q' || c.bytes[0] == 'r')) << c.bytes;
        EXPECT_EQ(c.cookie, !c.bytes.empty() && c.bytes[0] == 'r' ? 0x55u : 0u);
    }
    EXPECT_EQ(journal.count(requestRead), journal.count([](const Call& c) {
        return c.entry == "Return" && c.in == "Read" && !c.startup;
    }));
    EXPECT_EQ(journal.count([](const Call& c) { return c.entry == "Unload"; }),
              static_cast<size_t>(kSenders + kReceivers));
}

}  // namespace
