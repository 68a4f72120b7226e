// SPDX-License-Identifier: MIT
// The router's cases and statuses, driven through FlatPluginEvent by kit
// copies loaded by the real core: video source admission, throttling, the
// whole-word commands and request Reads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <thread>

#include "core_run.h"
#include "status_not_written.h"

namespace kit {
namespace {

using kit::Config;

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

class RouterTest : public CoreRun {};

// Two sources send the same sequence at once, each from a copy's own
// thread; each source is counted on its own.
TEST_F(RouterTest, VideoSourceSequence) {
    size_t total = 0;
    for (const VideoStep& step : kVideoSequence) total += step.count;
    const uint32_t sources[] = {0x501u, 0x502u};
    for (uint32_t source : sources) {
        Config config;
        config.id(source + 0x1000).ownThread(true);
        for (const VideoStep& step : kVideoSequence)
            config.send("thread", "source=" + kit::hex(source) + " flags=0x1 class=" +
                                      kit::hex(step.eventClass) + " mark=" + std::to_string(step.mark) +
                                      " count=" + std::to_string(step.count) + " data=v%n");
        install("video" + std::to_string(source) + ".so", config);
    }
    // A receiver, so that the admitted events are delivered, not only freed.
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    for (uint32_t source : sources) {
        const std::string plugin = "video" + std::to_string(source) + ".so";
        ASSERT_TRUE(waitForSends(plugin, "thread", total))
            << plugin << " sent " << sends(plugin, "thread").size();
        const std::vector<Sent> sent = sends(plugin, "thread");
        ASSERT_EQ(sent.size(), total);
        size_t i = 0;
        for (const VideoStep& step : kVideoSequence) {
            for (unsigned n = 0; n < step.count; ++n, ++i) {
                ASSERT_EQ(sent[i].status(), step.status)
                    << plugin << " event " << i << " class " << kit::hex(step.eventClass) << " mark "
                    << step.mark;
            }
        }
    }
}

// Throttling follows the scheduler's memory samples; while it is on, every
// video event of a source is refused and the source is left out, so it
// needs a start mark once throttling has ended.
TEST_F(RouterTest, ThrottledVideoEventsLeaveTheSourceOut) {
    struct Step {
        int mark;
        int32_t status;
    };
    const std::vector<Step> before = {{1, PE_OK}, {0, PE_OK}};
    const std::vector<Step> during = {{0, PE_THROTTLED}, {1, PE_THROTTLED}, {1, PE_THROTTLED}};
    const std::vector<Step> after = {{0, PE_NOT_ADMITTED}, {1, PE_OK}, {0, PE_OK}};
    Config config;
    config.id(0x700).ownThread(true);
    for (const std::vector<Step>* steps : {&before, &during, &after})
        for (const Step& step : *steps)
            config.send("thread", "source=0x701 flags=0x1 class=0x01000000 gate=1 data=t mark=" +
                                      std::to_string(step.mark));
    // Not video: never throttled.
    config.send("thread", "source=0x701 flags=0x1 class=0x2 gate=1 data=n");
    const std::string path = install("throttled.so", config);
    start();

    auto run = [&](const std::vector<Step>& steps, size_t& done) {
        for (const Step& step : steps) {
            ASSERT_EQ(kit::control(path, "go"), 0);
            ASSERT_TRUE(waitForSends("throttled.so", "thread", ++done));
            EXPECT_EQ(sends("throttled.so", "thread").back().status(), step.status) << "event " << done - 1;
        }
    };
    auto waitThrottling = [&](bool on) {
        for (int i = 0; i < 500 && core().throttling() != on; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return core().throttling() == on;
    };
    size_t done = 0;
    run(before, done);
    setMemoryHigh(true);
    ASSERT_TRUE(waitThrottling(true)) << "memory above the limit did not switch throttling on";
    run(during, done);
    setMemoryHigh(false);
    ASSERT_TRUE(waitThrottling(false));
    run(after, done);
    ASSERT_EQ(kit::control(path, "go"), 0);
    ASSERT_TRUE(waitForSends("throttled.so", "thread", ++done));
    EXPECT_EQ(sends("throttled.so", "thread").back().status(), PE_OK);
}

// When the data cannot be copied the event is refused with PE_NO_MEMORY,
// and a video source admitted by that very event is removed again.
TEST_F(RouterTest, NoMemoryForTheCopy) {
    const std::string big(33, 'm');
    struct Step {
        const char* args;
        bool fail;
        int32_t status;
    };
    const Step steps[] = {
        {"class=0x01000000 mark=1 data=BIG", true, PE_NO_MEMORY},
        {"class=0x01000000 mark=0 data=small", false, PE_NOT_ADMITTED},
        {"class=0x01000000 mark=1 data=small", false, PE_OK},
        {"class=0x01000000 mark=0 data=BIG", true, PE_NO_MEMORY},
        {"class=0x01000000 mark=0 data=small", false, PE_NOT_ADMITTED},
        {"class=0x2 data=BIG", true, PE_NO_MEMORY},
        {"class=0x2 data=BIG", false, PE_OK},
    };
    Config config;
    config.id(0x700).ownThread(true);
    for (const Step& step : steps) {
        std::string args = step.args;
        if (size_t at = args.find("BIG"); at != std::string::npos) args.replace(at, 3, big);
        config.send("thread", "source=0x701 flags=0x1 gate=1 " + args);
    }
    const std::string path = install("sender.so", config);
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    size_t n = 0;
    for (const Step& step : steps) {
        if (step.fail) AllocationWatch::failAllocations(big.size(), 1);
        ASSERT_EQ(kit::control(path, "go"), 0);
        ASSERT_TRUE(waitForSends("sender.so", "thread", ++n));
        EXPECT_EQ(sends("sender.so", "thread").back().status(), step.status) << step.args;
    }
    // Only the last event with the long data was delivered.
    ASSERT_TRUE(waitForDeliveries(big, "sink.so", 1));
    EXPECT_EQ(deliveries(big).size(), 1u);
}

// PE_RELEASE and PE_CANCEL are commands only as the whole word; with other
// bits, or a cancel with a source, the record is an ordinary event.
TEST_F(RouterTest, CommandWordsWithMoreBitsAreEvents) {
    install("sender.so", Config()
                             .id(0x40)
                             .send("open", "flags=0x201 class=0x2 data=e201")
                             .send("open", "flags=0x1000 class=0x0 data=e1000")
                             .send("open", "flags=0x1 class=0x2 data=after"));
    install("sink.so", Config().id(0x20).acceptsWrite().services(0xFFFFFFFFu));
    start();
    ASSERT_TRUE(waitForDeliveries("after", "sink.so", 1));
    for (const Sent& s : sends("sender.so")) EXPECT_EQ(s.status(), PE_OK) << s.begin.str("bytes");
    const std::vector<kit::Record> e201 = deliveries("e201", "sink.so");
    ASSERT_EQ(e201.size(), 1u);
    EXPECT_EQ(how(e201[0]), "W");
    EXPECT_EQ(e201[0].num("flags"), 0x201u);
    EXPECT_EQ(e201[0].str("bytes"), "e201");
    // 0x1000 selects no mask: nobody takes it, its copy is freed unseen.
    EXPECT_TRUE(deliveries("e1000").empty());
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
    for (const Reader& r : readers)
        install(r.name,
                Config().id(id++).acceptsRead(r.acceptsRead).service(2, r.mask2).service(1, 0xFFFFFFFFu));
    start();
    EXPECT_EQ(send(event(0, PE_SELECT_2, 0x01000004u, 0x4242u), "question"), PE_OK);
    // No selector bit: nobody, still taken.
    EXPECT_EQ(send(event(0, 0, 0, 0x4243u), "unselected"), PE_OK);
    size_t expected = 0;
    for (const Reader& r : readers) expected += r.reads ? 1 : 0;
    auto requestReads = [](const kit::Record& r) { return r.entry() == "Read" && r.str("startup") == "0"; };
    // Request Reads return at once; wait until they have, then look.
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        return kit::select(records, requestReads).size() >= expected &&
               kit::select(records, kit::entryIs("Return")).size() >= expected;
    }));
    const std::vector<kit::Record> reads = m_rec.where(requestReads);
    for (const Reader& r : readers) {
        const std::vector<kit::Record> mine = kit::select(reads, kit::pluginIs(r.name));
        ASSERT_EQ(mine.size(), r.reads ? 1u : 0u) << r.name;
        if (!r.reads) continue;
        EXPECT_EQ(mine[0].str("bytes"), "question") << r.name;
        EXPECT_EQ(mine[0].num("cookie"), 0x4242u) << r.name;
        EXPECT_EQ(mine[0].num("threaded"), 1u) << r.name;
    }
    // Each Read has a copy of its own.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].num("data"), reads[1].num("data"));
}

// FlatPluginEvent guards against null pointers: a null event is ignored and
// a null result only loses the outcome.
TEST_F(RouterTest, NullPointers) {
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    PlugInEventResult result{sizeof(PlugInEventResult), 1, 12345};
    EXPECT_EQ(FlatPluginEvent(nullptr, &result), 0);
    EXPECT_EQ(result.status, 12345);
    char text[] = "no result";
    _PlugInEvent e = event(0x30, PE_SELECT_1, 0x2u);
    e.data = text;
    e.length = sizeof text - 1;
    EXPECT_EQ(FlatPluginEvent(&e, nullptr), 0);
    EXPECT_EQ(FlatPluginEvent(nullptr, nullptr), 0);
    ASSERT_TRUE(waitForDeliveries("no result", "sink.so", 1));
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
    install("sink.so",
            Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu).acceptsRead().service(2, 0xFFFFFFFFu));
    start();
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
    install("sink.so", Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu));
    start();
    GuardedPage page;
    const uint32_t size = 4;
    auto* result = static_cast<PlugInEventResult*>(page.place(&size, sizeof size));
    char text[] = "short result";
    _PlugInEvent e = event(0x30, PE_SELECT_1, 0x2u);
    e.data = text;
    e.length = sizeof text - 1;
    EXPECT_EQ(FlatPluginEvent(&e, result), 0);
    EXPECT_EQ(result->size, 4u);
    ASSERT_TRUE(waitForDeliveries("short result", "sink.so", 1));
}

// Only a loaded plugin may give a buffer back, never under the core's ID:
// a release with the core's ID from inside Write used to end the core's own
// hold, so the pass never freed the copy.
TEST_F(RouterTest, ReleaseUnderTheCoresIdFromInsideWriteIsRefused) {
    install("sink.so", Config()
                           .id(0x20)
                           .acceptsWrite()
                           .service(1, 0xFFFFFFFFu)
                           .send("write", "source=0x80000000 flags=0x200 data=@in"));
    start();
    EXPECT_EQ(send(event(0x30, PE_SELECT_1, 0x2u), "kept by none"), PE_OK);
    ASSERT_TRUE(waitForDeliveries("kept by none", "sink.so", 1));
    // The release is sent from inside the Write: once the core has stopped,
    // that Write has returned and its send is recorded whole.
    stop();
    const std::vector<Sent> releases = sends("sink.so", "write");
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases[0].status(), PE_NOT_HOLDER);
    // The teardown checks that the copy was freed exactly once.
}

}  // namespace
}  // namespace kit
