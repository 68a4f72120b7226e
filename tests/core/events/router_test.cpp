// SPDX-License-Identifier: MIT
// The router's cases and statuses, driven through FlatPluginEvent by
// trampoline plugins loaded by the real core: video source admission, throttling, the
// whole-word commands and request Reads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <thread>

#include "core_run.h"
#include "status_not_written.h"

namespace kit {
namespace {

// One step of a video source: `count` events, each expected to get `status`.
struct VideoStep {
    uint32_t eventClass;
    int mark;
    unsigned count;
    int32_t status;
};

const VideoStep kVideoSequence[] = {
    // Selector 1 without the video bit is no video event: no admission.
    {0x00000002u, 0, 1, PE_OK},
    {PE_VIDEO_CLASS, 0, 1, PE_NOT_ADMITTED},
    {PE_VIDEO_CLASS, 1, 1, PE_OK},
    {PE_VIDEO_CLASS | 0x2u, 0, PE_FRAMES_PER_START, PE_OK},
    {PE_VIDEO_CLASS, 0, 1, PE_FRAME_LIMIT},
    {PE_VIDEO_CLASS, 0, 1, PE_NOT_ADMITTED},
    // A start mark counts as taken; a mark other than 1 is no start mark.
    {PE_VIDEO_CLASS, 2, 1, PE_NOT_ADMITTED},
    {PE_VIDEO_CLASS, 1, 1, PE_OK},
    {PE_VIDEO_CLASS, 0, 1, PE_OK},
    // A start mark resets the count of a source that is still admitted.
    {PE_VIDEO_CLASS, 0, PE_FRAMES_PER_START - 2, PE_OK},
    {PE_VIDEO_CLASS, 1, 1, PE_OK},
    {PE_VIDEO_CLASS, 0, PE_FRAMES_PER_START, PE_OK},
    {PE_VIDEO_CLASS, 0, 1, PE_FRAME_LIMIT},
};

class RouterTest : public CoreRun {
  protected:
    // A receiver, so that the admitted events are delivered, not only freed.
    Plugin& addSink() {
        Plugin& sink = add("sink.so", 0x20);
        sink.acceptsWrite = true;
        sink.services[0] = 0xFFFFFFFFu;
        return sink;
    }
    // A plugin that sends from a thread of its own, started at Open and
    // joined at Close; `gate` is shut at Close.
    Plugin& addThreadSender(const std::string& name, uint32_t id, std::function<void(Plugin&)> body,
                            Gate* gate = nullptr) {
        Plugin& sender = add(name, id);
        std::thread& thread = m_threads.emplace_back();
        sender.open = [&sender, &thread, body] {
            thread = std::thread([&sender, body] { body(sender); });
            return 0;
        };
        sender.close = [&thread, gate] {
            if (gate != nullptr) gate->shut();
            thread.join();
        };
        return sender;
    }

  private:
    std::deque<std::thread> m_threads;
};

// Two sources send the same sequence at once, each from a copy's own
// thread; each source is counted on its own.
TEST_F(RouterTest, VideoSourceSequence) {
    size_t total = 0;
    for (const VideoStep& step : kVideoSequence) total += step.count;
    const uint32_t sources[] = {0x501u, 0x502u};
    for (uint32_t source : sources) {
        addThreadSender("video" + std::to_string(source) + ".so", source + 0x1000, [source](Plugin& sender) {
            int n = 0;
            for (const VideoStep& step : kVideoSequence) {
                for (unsigned i = 0; i < step.count; ++i) {
                    _PlugInEvent e = event(source, 0x1, step.eventClass);
                    e.startMark = static_cast<uint8_t>(step.mark);
                    sender.send(e, "v" + std::to_string(n++));
                }
            }
        });
    }
    addSink();
    const auto running = start();
    for (uint32_t source : sources) {
        const std::string plugin = "video" + std::to_string(source) + ".so";
        ASSERT_TRUE(journal.waitForSent(plugin, "", total))
            << plugin << " sent " << journal.sends(plugin).size();
        const std::vector<Sending> sent = journal.sends(plugin);
        ASSERT_EQ(sent.size(), total);
        size_t i = 0;
        for (const VideoStep& step : kVideoSequence) {
            for (unsigned n = 0; n < step.count; ++n, ++i) {
                ASSERT_EQ(sent[i].status(), step.status)
                    << plugin << " event " << i << " class " << step.eventClass << " mark " << step.mark;
            }
        }
    }
}

// Throttling follows the scheduler's memory samples; while it is on, every
// video event of a source is refused and the source is left out, so it
// needs a start mark once throttling has ended.
TEST_F(RouterTest, ThrottledVideoEventsLeaveTheSourceOut) {
    struct Step {
        uint32_t eventClass;
        int mark;
        int32_t status;
    };
    const std::vector<Step> before = {{PE_VIDEO_CLASS, 1, PE_OK}, {PE_VIDEO_CLASS, 0, PE_OK}};
    const std::vector<Step> during = {{PE_VIDEO_CLASS, 0, PE_THROTTLED},
                                      {PE_VIDEO_CLASS, 1, PE_THROTTLED},
                                      {PE_VIDEO_CLASS, 1, PE_THROTTLED}};
    const std::vector<Step> after = {
        {PE_VIDEO_CLASS, 0, PE_NOT_ADMITTED}, {PE_VIDEO_CLASS, 1, PE_OK}, {PE_VIDEO_CLASS, 0, PE_OK}};
    // Not video: never throttled.
    const std::vector<Step> last = {{0x2, 0, PE_OK}};
    // One event of source 0x701 each time the test opens the gate.
    Gate gate;
    std::vector<Step> all;
    for (const std::vector<Step>* steps : {&before, &during, &after, &last})
        all.insert(all.end(), steps->begin(), steps->end());
    addThreadSender(
        "throttled.so", 0x700,
        [&gate, all](Plugin& sender) {
            for (const Step& step : all) {
                if (!gate.pass()) return;
                _PlugInEvent e = event(0x701, 0x1, step.eventClass);
                e.startMark = static_cast<uint8_t>(step.mark);
                sender.send(e, step.eventClass == 0x2 ? "n" : "t");
            }
        },
        &gate);
    const auto running = start();

    size_t done = 0;
    auto run = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            gate.open();
            ASSERT_TRUE(journal.waitForSent("throttled.so", "", ++done));
            EXPECT_EQ(journal.sends("throttled.so").back().status(), step.status) << "event " << done - 1;
        }
    };
    auto waitThrottling = [&](bool on) {
        for (int i = 0; i < 500 && core().throttling() != on; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return core().throttling() == on;
    };
    run(before);
    setMemoryHigh(true);
    ASSERT_TRUE(waitThrottling(true)) << "memory above the limit did not switch throttling on";
    run(during);
    setMemoryHigh(false);
    ASSERT_TRUE(waitThrottling(false));
    run(after);
    run(last);
}

// When the data cannot be copied the event is refused with PE_NO_MEMORY,
// and a video source admitted by that very event is removed again.
TEST_F(RouterTest, NoMemoryForTheCopy) {
    const std::string big(33, 'm');
    struct Step {
        uint32_t eventClass;
        int mark;
        bool big;
        bool fail;
        int32_t status;
    };
    const Step steps[] = {
        {PE_VIDEO_CLASS, 1, true, true, PE_NO_MEMORY},
        {PE_VIDEO_CLASS, 0, false, false, PE_NOT_ADMITTED},
        {PE_VIDEO_CLASS, 1, false, false, PE_OK},
        {PE_VIDEO_CLASS, 0, true, true, PE_NO_MEMORY},
        {PE_VIDEO_CLASS, 0, false, false, PE_NOT_ADMITTED},
        {0x2, 0, true, true, PE_NO_MEMORY},
        {0x2, 0, true, false, PE_OK},
    };
    // One event of source 0x701 each time the test opens the gate.
    Gate gate;
    addThreadSender(
        "sender.so", 0x700,
        [&](Plugin& sender) {
            for (const Step& step : steps) {
                if (!gate.pass()) return;
                _PlugInEvent e = event(0x701, 0x1, step.eventClass);
                e.startMark = static_cast<uint8_t>(step.mark);
                sender.send(e, step.big ? big : "small");
            }
        },
        &gate);
    addSink();
    const auto running = start();
    size_t n = 0;
    for (const Step& step : steps) {
        if (step.fail) AllocationWatch::failAllocations(big.size(), 1);
        gate.open();
        ASSERT_TRUE(journal.waitForSent("sender.so", "", ++n));
        EXPECT_EQ(journal.sends("sender.so").back().status(), step.status) << "event " << n - 1;
    }
    // Only the last event with the long data was delivered.
    ASSERT_TRUE(journal.waitForDeliveries(big, "sink.so", 1));
    EXPECT_EQ(journal.deliveries(big).size(), 1u);
}

// An event without data (no pointer, no length, or either alone) travels
// as its record alone: each reaches the receiver in its place among events
// with data, with no data pointer and length 0, by Write and by IOCTL 3, and
// a receiver that keeps it keeps nothing.
TEST_F(RouterTest, EventsWithoutDataAreDeliveredInOrderWithNone) {
    struct Case {
        uint32_t eventClass;
        uint32_t flags;
        bool pointer;
        uint32_t length;
    };
    static char bytes[] = "xyz";
    const Case cases[] = {
        {0x02, PE_SELECT_1, true, 3},  {0x04, PE_SELECT_1, true, 0}, {0x08, PE_SELECT_1, false, 7},
        {0x10, PE_SELECT_1, false, 0}, {0x20, PE_CONTROL, false, 0}, {0x40, PE_SELECT_1, true, 3},
    };
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&] {
        for (const Case& c : cases) {
            _PlugInEvent e = sender.event(c.flags, c.eventClass);
            e.data = c.pointer ? bytes : nullptr;
            e.length = c.length;
            EXPECT_EQ(sender.send(e), PE_OK) << c.eventClass;
        }
        return 0;
    };
    Plugin& sink = addSink();
    sink.deliver = [](const Call&) { return true; };
    const auto running = start();
    // The sender's events; the core's own (by IOCTL 2) may come between.
    const CallPredicate fromSender = [](const Call& d) {
        return d.plugin == "sink.so" && (d.how() == "I3" || (d.entry == "Write" && d.sourceId == 0x40));
    };
    const auto sent = [&] { return select(journal.deliveries("", "sink.so"), fromSender); };
    ASSERT_TRUE(
        journal.waitForCount([&](const Call& d) { return d.delivery() && fromSender(d); }, std::size(cases)));
    const std::vector<Call> got = sent();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        const Case& c = cases[i];
        const bool withData = c.pointer && c.length != 0;
        // IOCTL 3 carries the data block alone.
        EXPECT_EQ(got[i].eventClass, c.flags == PE_CONTROL ? 0u : c.eventClass) << i;
        EXPECT_EQ(got[i].how(), c.flags == PE_CONTROL ? "I3" : "W") << i;
        EXPECT_EQ(got[i].data != nullptr, withData) << i;
        EXPECT_EQ(got[i].length, withData ? c.length : 0u) << i;
        EXPECT_EQ(got[i].bytes, withData ? "xyz" : "") << i;
    }
}

// PE_RELEASE and PE_CANCEL are commands only as the whole word; with other
// bits, or a cancel with a source, the record is an ordinary event.
TEST_F(RouterTest, CommandWordsWithMoreBitsAreEvents) {
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        sender.send(sender.event(0x201, 0x2), "e201");
        sender.send(sender.event(0x1000, 0x0), "e1000");
        sender.send(sender.event(0x1, 0x2), "after");
        return 0;
    };
    addSink().allServices(0xFFFFFFFFu);
    const auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("after", "sink.so", 1));
    for (const Sending& s : journal.sends("sender.so")) EXPECT_EQ(s.status(), PE_OK) << s.send.bytes;
    const std::vector<Call> e201 = journal.deliveries("e201", "sink.so");
    ASSERT_EQ(e201.size(), 1u);
    EXPECT_EQ(e201[0].how(), "W");
    EXPECT_EQ(e201[0].flags, 0x201u);
    EXPECT_EQ(e201[0].bytes, "e201");
    // 0x1000 selects no mask: nobody takes it, its copy is freed unseen.
    EXPECT_TRUE(journal.deliveries("e1000").empty());
}

// A request starts one Read per plugin with acceptsRead whose selected mask
// takes the request match word; the Read sees a copy of the data and the
// cookie.
TEST_F(RouterTest, RequestReadsGoToMatchingPlugins) {
    struct Reader {
        const char* name;
        bool acceptsRead;
        uint32_t mask2;
        bool reads;
    };
    const Reader readers[] = {
        {"request_word.so", true, 0x00800004u, true},
        {"write_word.so", true, 0x02000004u, false},
        {"all_bits.so", true, 0xFFFFFFFFu, true},
        {"no_reads.so", false, 0xFFFFFFFFu, false},
        {"zero_mask.so", true, 0, false},
    };
    uint32_t id = 0x100;
    for (const Reader& r : readers) {
        Plugin& reader = add(r.name, id++);
        reader.acceptsRead = r.acceptsRead;
        reader.services[0] = 0xFFFFFFFFu;
        reader.services[1] = r.mask2;
    }
    const auto running = start();
    EXPECT_EQ(send(event(0, PE_SELECT_2, 0x01000004u, 0x4242u), "question"), PE_OK);
    // No selector bit: nobody, still taken.
    EXPECT_EQ(send(event(0, 0, 0, 0x4243u), "unselected"), PE_OK);
    size_t expected = 0;
    for (const Reader& r : readers) expected += r.reads ? 1 : 0;
    auto requestReads = [](const Call& c) { return c.entry == "Read" && !c.startup; };
    // Request Reads return at once; wait until they have, then look.
    ASSERT_TRUE(journal.waitForCount(
        [](const Call& c) { return c.entry == "Return" && c.in == "Read" && !c.startup; }, expected));
    const std::vector<Call> reads = journal.where(requestReads);
    for (const Reader& r : readers) {
        const std::vector<Call> mine = select(reads, [&](const Call& c) { return c.plugin == r.name; });
        ASSERT_EQ(mine.size(), r.reads ? 1u : 0u) << r.name;
        if (!r.reads) continue;
        EXPECT_EQ(mine[0].bytes, "question") << r.name;
        EXPECT_EQ(mine[0].cookie, 0x4242u) << r.name;
        EXPECT_EQ(mine[0].threaded, 1u) << r.name;
    }
    // Each Read has a copy of its own.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].data, reads[1].data);
}

// FlatPluginEvent guards against null pointers: a null event is ignored and
// a null result only loses the outcome.
TEST_F(RouterTest, NullPointers) {
    addSink();
    const auto running = start();
    PlugInEventResult result{sizeof(PlugInEventResult), 1, 12345};
    EXPECT_EQ(FlatPluginEvent(nullptr, &result), 0);
    EXPECT_EQ(result.status, 12345);
    char text[] = "no result";
    _PlugInEvent e = event(0x30, PE_SELECT_1, 0x2u);
    e.data = text;
    e.length = sizeof text - 1;
    EXPECT_EQ(FlatPluginEvent(&e, nullptr), 0);
    EXPECT_EQ(FlatPluginEvent(nullptr, nullptr), 0);
    ASSERT_TRUE(journal.waitForDeliveries("no result", "sink.so", 1));
}

// Two pages, the second of which cannot be touched: a record placed at the
// end of the first is cut off where its size says, and a read past that
// size is a crash, not a silent overread.
class GuardedPage {
  public:
    GuardedPage() : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void* area = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(area, MAP_FAILED);
        m_area = static_cast<char*>(area);
        EXPECT_EQ(mprotect(m_area + m_page, m_page, PROT_NONE), 0);
    }
    ~GuardedPage() { munmap(m_area, 2 * m_page); }
    // The last `bytes` bytes before the guard, holding the first `bytes` of
    // `source`.
    void* place(const void* source, size_t bytes) {
        char* at = m_area + m_page - bytes;
        std::memcpy(at, source, bytes);
        return at;
    }

  private:
    size_t m_page;
    char* m_area = nullptr;
};

struct ShortRecord {
    const char* name;
    size_t size;
    uint32_t sourceId;
    uint32_t flags;
    uint32_t eventClass;
    int32_t status;
};

void PrintTo(const ShortRecord& c, std::ostream* os) { *os << c.name; }

constexpr size_t kHeader = offsetof(_PlugInEvent, body);
const ShortRecord kShortRecords[] = {
    // The words that tell the kind must be there.
    {"TooShortForTheFlags", offsetof(_PlugInEvent, flags), 0x30, PE_SELECT_1, 0x2, PE_BAD_RECORD},
    {"EventWithoutItsClass", offsetof(_PlugInEvent, eventClass), 0x30, PE_SELECT_1, 0x2, PE_BAD_RECORD},
    {"RequestWithoutItsClass", offsetof(_PlugInEvent, eventClass), 0, PE_SELECT_2, 0x2, PE_BAD_RECORD},
    // An older, shorter layout: the missing body reads as zero.
    {"EventOfTheHeaderOnly", kHeader, 0x30, PE_SELECT_1, 0x2, PE_OK},
    {"ShortEventOfAnotherSize", 48, 0x30, PE_SELECT_1, 0x2, PE_OK},
    {"RequestOfTheHeaderOnly", kHeader, 0, PE_SELECT_2, 0x2, PE_OK},
    // A video event needs its start mark.
    {"VideoWithoutItsStartMark", kHeader + PE_START_MARK_INDEX, 0x30, PE_SELECT_1, PE_VIDEO_CLASS,
     PE_BAD_RECORD},
    {"VideoUpToItsStartMark", kHeader + PE_START_MARK_INDEX + 1, 0x31, PE_SELECT_1, PE_VIDEO_CLASS, PE_OK},
    // Commands need no more than the words that tell the kind.
    {"CancelOfTheKindWordsOnly", offsetof(_PlugInEvent, eventClass), 0, PE_CANCEL, 0, PE_OK},
    {"ReleaseOfTheKindWordsOnly", offsetof(_PlugInEvent, eventClass), 0x20, PE_RELEASE, 0, PE_OK},
};

class ShortRecordTest : public CoreRun, public testing::WithParamInterface<ShortRecord> {};

TEST_P(ShortRecordTest, ReadNoFurtherThanItsSize) {
    const ShortRecord& c = GetParam();
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.acceptsRead = true;
    sink.services[0] = 0xFFFFFFFFu;
    sink.services[1] = 0xFFFFFFFFu;
    const auto running = start();
    _PlugInEvent full = event(c.sourceId, c.flags, c.eventClass);
    full.size = static_cast<uint32_t>(c.size);
    full.startMark = PE_START_MARK;
    GuardedPage page;
    const auto* record = static_cast<const _PlugInEvent*>(page.place(&full, c.size));
    PlugInEventResult result{sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    EXPECT_EQ(FlatPluginEvent(record, &result), 0);
    EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortRecordTest, testing::ValuesIn(kShortRecords),
                         [](const testing::TestParamInfo<ShortRecord>& info) { return info.param.name; });

// A result record too short for the status is left alone: the status is
// written only where the record's size says there is room for it.
TEST_F(RouterTest, ResultTooShortForTheStatusIsNotWritten) {
    addSink();
    const auto running = start();
    GuardedPage page;
    const uint32_t size = 4;
    auto* result = static_cast<PlugInEventResult*>(page.place(&size, sizeof size));
    char text[] = "short result";
    _PlugInEvent e = event(0x30, PE_SELECT_1, 0x2u);
    e.data = text;
    e.length = sizeof text - 1;
    EXPECT_EQ(FlatPluginEvent(&e, result), 0);
    EXPECT_EQ(result->size, 4u);
    ASSERT_TRUE(journal.waitForDeliveries("short result", "sink.so", 1));
}

// Only a loaded plugin may give a buffer back, never under the core's ID:
// a release with the core's ID from inside Write used to end the core's own
// hold, so the pass never freed the copy.
TEST_F(RouterTest, ReleaseUnderTheCoresIdFromInsideWriteIsRefused) {
    // Gives back what it gets, under the core's ID, from inside the Write.
    Plugin& sink = addSink();
    sink.deliver = [&sink](const Call& c) {
        _PlugInEvent release = event(PE_CORE_ID, PE_RELEASE, 0);
        release.data = const_cast<void*>(c.data);
        sink.send(release);
        return false;
    };
    auto running = start();
    EXPECT_EQ(send(event(0x30, PE_SELECT_1, 0x2u), "kept by none"), PE_OK);
    ASSERT_TRUE(journal.waitForDeliveries("kept by none", "sink.so", 1));
    // The release is sent from inside the Write: once the core has stopped,
    // that Write has returned and its send is recorded whole.
    stop();
    const std::vector<Sending> releases = journal.sends("sink.so", "Write");
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases[0].status(), PE_NOT_HOLDER);
    // The teardown checks that the copy was freed exactly once.
}

}  // namespace
}  // namespace kit
