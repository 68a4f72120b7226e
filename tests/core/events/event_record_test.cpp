// SPDX-License-Identifier: MIT
// The event record's pure rules: the two match words, mask matching, the
// kinds of record and which events are video events; reading a sender's
// record no further than its size, the bytes each kind needs, and the
// status written only where the result has room.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "event_record.h"
#include "status_not_written.h"

namespace {

// Checks the pure functions and macros that classify an event record, mostly from tables: a case
// struct holds the inputs and the expected answer, a fixture carries it, and each row becomes its
// own test. The rules feed one another. A class word is turned into a match word, which is then
// compared with the service masks that the flags select; source and flags give the kind, and the
// kind, flags and class decide how many bytes a record must supply. The tests share no state, so
// their order does not matter.
struct MatchWordCase {
    uint32_t eventClass;
    uint32_t write;
    uint32_t request;
};

class MatchWordTest : public ::testing::TestWithParam<MatchWordCase> {};

// Write shifts the top byte left and a request shifts it right, with the low three bytes kept. For
// 0x12345678 the top byte 0x12 becomes 0x24 for Write and 0x09 for a request.
TEST_P(MatchWordTest, TopByteMovesOneBitEachWay) {
    const MatchWordCase& c = GetParam();
    EXPECT_EQ(PE_WRITE_MASK(c.eventClass), c.write) << std::hex << c.eventClass;
    EXPECT_EQ(PE_REQUEST_MASK(c.eventClass), c.request) << std::hex << c.eventClass;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, MatchWordTest,
    ::testing::Values(
        // The documented examples.
        MatchWordCase{0x01000002u, 0x02000002u, 0x00800002u},
        MatchWordCase{0x80000001u, 0x00000001u, 0x40000001u},
        // The low three bytes pass unchanged in both directions.
        MatchWordCase{0x00000000u, 0x00000000u, 0x00000000u},
        MatchWordCase{0x00FFFFFFu, 0x00FFFFFFu, 0x00FFFFFFu},
        // The whole top byte: bit 31 is lost for Write, bit 24 joins bit 23 for a request.
        MatchWordCase{0xFF000000u, 0xFE000000u, 0x7F800000u},
        MatchWordCase{0x01800000u, 0x02800000u, 0x00800000u},
        // The core's own class words.
        MatchWordCase{PE_TEXT_CLASS, 0x02000002u, 0x00800002u},
        MatchWordCase{PE_XML_CLASS, 0x02000010u, 0x00800010u},
        MatchWordCase{0x12345678u, 0x24345678u, 0x09345678u}));

struct MaskCase {
    const char* name;
    // Rows list only the leading masks; aggregate initialisation sets the rest to zero, so an
    // unlisted mask can match nothing but word 0.
    uint32_t services[PE_SERVICE_MASKS];
    uint32_t flags;
    uint32_t match;
    bool matches;
};

class MasksMatchTest : public ::testing::TestWithParam<MaskCase> {};

// A match needs at least one selected mask that holds all bits of the word; sharing some bits is
// not enough. With masks {1, 0, 3}, selectors 2 and 3 and word 3, mask 2 fails but mask 3 holds
// both bits. Word 0 is held by any mask, yet it still needs a selector.
TEST_P(MasksMatchTest, SelectedMaskMustHoldEveryBit) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(vrv::masksMatch(c.services, c.flags, c.match), c.matches) << c.name;
}

// Mask k lives at index k-1; selector k is the k-th bit of the selector list.
INSTANTIATE_TEST_SUITE_P(
    Masks, MasksMatchTest,
    ::testing::Values(
        MaskCase{"exact mask", {0x02000002u}, PE_SELECT_1, 0x02000002u, true},
        MaskCase{"mask holds more bits", {0xFFFFFFFFu}, PE_SELECT_1, 0x02000002u, true},
        MaskCase{"mask lacks the top bit", {0x00000002u}, PE_SELECT_1, 0x02000002u, false},
        MaskCase{"mask lacks the low bit", {0x02000000u}, PE_SELECT_1, 0x02000002u, false},
        MaskCase{"request word against the write mask", {0x02000002u}, PE_SELECT_1, 0x00800002u, false},
        MaskCase{"request word against its own mask", {0x00800002u}, PE_SELECT_1, 0x00800002u, true},
        MaskCase{"no selector bit", {0xFFFFFFFFu}, 0, 0x2u, false},
        MaskCase{"no selector bit, word 0", {0xFFFFFFFFu}, 0, 0, false},
        MaskCase{"word 0 matches a zero mask", {0}, PE_SELECT_1, 0, true},
        MaskCase{"selector chooses the wrong mask", {0, 0x2u}, PE_SELECT_1, 0x2u, false},
        MaskCase{"selector 2 chooses mask 2", {0, 0x2u}, PE_SELECT_2, 0x2u, true},
        MaskCase{"one of two selected masks", {0x1u, 0x0u, 0x3u}, PE_SELECT_2 | PE_SELECT_3, 0x3u, true},
        MaskCase{"selector 6 is watchdogServices", {0, 0, 0, 0, 0, 0x40u}, PE_SELECT_6, 0x40u, true},
        MaskCase{"selector 9 is bit 0x400", {0, 0, 0, 0, 0, 0, 0, 0, 0x8u}, PE_SELECT_9, 0x8u, true},
        MaskCase{"0x200 selects nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0x8u}, 0x200u, 0x8u, false},
        MaskCase{"targeted and control select nothing",
                 {0x1u, 0x1u, 0x1u, 0x1u, 0x1u, 0x1u, 0x1u, 0x1u, 0x1u},
                 PE_TARGETED | PE_CONTROL | PE_CANCEL,
                 0x1u,
                 false},
        MaskCase{"all selectors, last mask holds it",
                 {0, 0, 0, 0, 0, 0, 0, 0, 0x80000000u},
                 PE_SELECT_ALL,
                 0x80000000u,
                 true}),
    [](const ::testing::TestParamInfo<MaskCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "no
        // selector bit, word 0" becomes "no_selector_bit__word_0". Names must stay distinct after
        // this replacement, or the suite fails to register.
        std::string name;
        for (const char* p = info.param.name; *p != '\0'; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Both directions: the same mask takes an event's Write but not its request
// (and the other way round) when the top byte is set.
TEST(MasksMatchDirection, WriteAndRequestWordsNeedDifferentMasks) {
    // The class 0x01000002 gives the Write word 0x02000002 and the request word 0x00800002. Each
    // mask equals one of them; the two share only bit 1, so neither mask holds the other word.
    const uint32_t writeMask[PE_SERVICE_MASKS] = {0x02000002u};
    const uint32_t requestMask[PE_SERVICE_MASKS] = {0x00800002u};
    const uint32_t eventClass = 0x01000002u;
    EXPECT_TRUE(vrv::masksMatch(writeMask, PE_SELECT_1, PE_WRITE_MASK(eventClass)));
    EXPECT_FALSE(vrv::masksMatch(writeMask, PE_SELECT_1, PE_REQUEST_MASK(eventClass)));
    EXPECT_TRUE(vrv::masksMatch(requestMask, PE_SELECT_1, PE_REQUEST_MASK(eventClass)));
    EXPECT_FALSE(vrv::masksMatch(requestMask, PE_SELECT_1, PE_WRITE_MASK(eventClass)));
}

struct KindCase {
    uint32_t sourceId;
    uint32_t flags;
    vrv::EventKind kind;
};

class KindTest : public ::testing::TestWithParam<KindCase> {};

// Release is decided first, from the flags alone. After that source 0 gives Cancel when the flags
// equal PE_CANCEL exactly and Request otherwise, while any other source gives Event. Testing the
// source first would turn a release from source 0 into a request.
TEST_P(KindTest, FirstRuleThatApplies) {
    const KindCase& c = GetParam();
    EXPECT_EQ(vrv::kindOf(c.sourceId, c.flags), c.kind) << std::hex << c.sourceId << " " << c.flags;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindTest,
    ::testing::Values(
        // Release is the whole word, whatever the source, even source 0.
        KindCase{0x1234u, PE_RELEASE, vrv::EventKind::Release},
        KindCase{0, PE_RELEASE, vrv::EventKind::Release},
        // Further bits beside 0x200 make it an event (or a request).
        KindCase{0x1234u, 0x201u, vrv::EventKind::Event}, KindCase{0, 0x201u, vrv::EventKind::Request},
        // Cancel needs source 0 and the whole word.
        KindCase{0, PE_CANCEL, vrv::EventKind::Cancel}, KindCase{0x1234u, PE_CANCEL, vrv::EventKind::Event},
        KindCase{0, PE_CANCEL | PE_SELECT_1, vrv::EventKind::Request},
        // Source 0 otherwise: a request, also without selector bits.
        KindCase{0, 0, vrv::EventKind::Request}, KindCase{0, PE_SELECT_3, vrv::EventKind::Request},
        KindCase{PE_CORE_ID, PE_TARGETED, vrv::EventKind::Event}, KindCase{1, 0, vrv::EventKind::Event}));

struct VideoCase {
    uint32_t flags;
    uint32_t eventClass;
    bool video;
};

class VideoTest : public ::testing::TestWithParam<VideoCase> {};

// Both conditions are needed: selector 1 among the flags and bit 24 in the class. Class 0x01000002
// passes with selector 1, but 0x00FFFFFF and 0x02000000 lack bit 24. The source is not an
// argument, so telling a request from an event is left to the caller.
TEST_P(VideoTest, NeedsSelectorOneAndTheVideoBit) {
    const VideoCase& c = GetParam();
    EXPECT_EQ(vrv::isVideoEvent(c.flags, c.eventClass), c.video)
        << std::hex << c.flags << " " << c.eventClass;
}

INSTANTIATE_TEST_SUITE_P(Video, VideoTest,
                         ::testing::Values(VideoCase{PE_SELECT_1, PE_VIDEO_CLASS, true},
                                           VideoCase{PE_SELECT_1 | PE_SELECT_2, 0xFFFFFFFFu, true},
                                           VideoCase{PE_SELECT_1 | PE_TARGETED, 0x01000002u, true},
                                           VideoCase{PE_SELECT_1, 0x00FFFFFFu, false},
                                           VideoCase{PE_SELECT_1, 0x02000000u, false},
                                           VideoCase{PE_SELECT_2, PE_VIDEO_CLASS, false},
                                           VideoCase{PE_SELECT_ALL & ~PE_SELECT_1, 0xFFFFFFFFu, false},
                                           VideoCase{0, PE_VIDEO_CLASS, false}));

TEST(EventLayout, StartMarkIsByteEighteenOfTheBody) {
    // Measured from the body, so the result does not depend on the words ahead of it.
    EXPECT_EQ(offsetof(_PlugInEvent, startMark) - offsetof(_PlugInEvent, body), 18u);
    // The body must run to the very end of the record: a field or padding after it would break
    // this equality.
    EXPECT_EQ(sizeof(_PlugInEvent) - offsetof(_PlugInEvent, body), static_cast<size_t>(PE_BODY_SIZE));
}

// ---- reading a sender's record ---------------------------------------------

class ReadRecordTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReadRecordTest, CopiesNoFurtherThanItsSizeAndZeroesTheRest) {
    const uint32_t size = GetParam();
    // The expected count is the smaller of the sender's size and our record, which is also what
    // readRecord must return.
    const size_t copied = size < sizeof(_PlugInEvent) ? size : sizeof(_PlugInEvent);
    // The sender's bytes end where its size says (the address sanitizer
    // sees a read beyond them), but never before the size word itself.
    std::vector<unsigned char> sender(copied < sizeof(uint32_t) ? sizeof(uint32_t) : copied);
    // The pattern runs from 0xA0 to 0xBF, so a copied byte differs from both a zeroed one and the
    // 0x5C fill below.
    for (size_t i = 0; i < sender.size(); ++i) sender[i] = static_cast<unsigned char>(0xA0 + i % 32);
    // The size word opens the record and overwrites the first four pattern bytes. It must be whole
    // even for sizes 0 and 3, since it is read before anything can be copied.
    std::memcpy(sender.data(), &size, sizeof size);
    _PlugInEvent record;
    // Filled with a non-zero value so that a tail readRecord forgets to clear shows up as 0x5C
    // instead of passing as zero.
    std::memset(&record, 0x5C, sizeof record);
    EXPECT_EQ(vrv::readRecord(reinterpret_cast<const _PlugInEvent*>(sender.data()), record), copied);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) {
        // For size 8, bytes 0 to 7 must equal the sender's and all later ones must be 0. For size
        // 0 even the record's own size word ends up zero.
        ASSERT_EQ(bytes[i], i < copied ? sender[i] : 0) << "byte " << i;
    }
}

// Sizes 0 and 3 end inside the size word, 4 just after it; the named limits are the lengths that
// bytesNeeded reports, and the last two are one byte short of a whole record and exactly whole.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadRecordTest,
                         ::testing::Values(0u, 3u, 4u, 8u, static_cast<uint32_t>(vrv::kKindBytes),
                                           static_cast<uint32_t>(vrv::kClassBytes),
                                           static_cast<uint32_t>(vrv::kVideoBytes),
                                           static_cast<uint32_t>(sizeof(_PlugInEvent) - 1),
                                           static_cast<uint32_t>(sizeof(_PlugInEvent))));

TEST(ReadRecordLarger, RecordLargerThanOursIsReadUpToOurs) {
    std::vector<unsigned char> sender(sizeof(_PlugInEvent) + 64, 0x3C);
    const uint32_t size = static_cast<uint32_t>(sender.size());
    std::memcpy(sender.data(), &size, sizeof size);
    _PlugInEvent record;
    EXPECT_EQ(vrv::readRecord(reinterpret_cast<const _PlugInEvent*>(sender.data()), record), sizeof record);
    // The comparison includes the size word, so the record keeps the sender's larger size. Code
    // that needs the number of valid bytes must use the returned count, not that word.
    EXPECT_EQ(std::memcmp(&record, sender.data(), sizeof record), 0);
}

// ---- the bytes each kind needs ---------------------------------------------

struct NeededCase {
    const char* name;
    uint32_t sourceId;
    uint32_t flags;
    uint32_t eventClass;
    size_t needed;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of a raw byte
// dump of the struct.
void PrintTo(const NeededCase& c, std::ostream* os) { *os << c.name; }

class BytesNeededTest : public ::testing::TestWithParam<NeededCase> {};

// The kind comes first: a release or cancel needs no class word, a request or plain event needs
// it, and a video event must reach the start mark as well.
TEST_P(BytesNeededTest, ByKind) {
    const NeededCase& c = GetParam();
    _PlugInEvent e = PE_RECORD_INIT(_PlugInEvent);
    e.sourceId = c.sourceId;
    e.flags = c.flags;
    e.eventClass = c.eventClass;
    EXPECT_EQ(vrv::bytesNeeded(e), c.needed);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BytesNeededTest,
    ::testing::Values(NeededCase{"Release", 0x1000, PE_RELEASE, 0, vrv::kKindBytes},
                      NeededCase{"ReleaseWithoutSource", 0, PE_RELEASE, 0, vrv::kKindBytes},
                      NeededCase{"Cancel", 0, PE_CANCEL, 0, vrv::kKindBytes},
                      NeededCase{"Request", 0, PE_SELECT_2, 0x2, vrv::kClassBytes},
                      NeededCase{"Event", 0x1000, PE_SELECT_2, 0x2, vrv::kClassBytes},
                      NeededCase{"VideoClassWithoutSelectorOne", 0x1000, PE_SELECT_2, PE_VIDEO_CLASS,
                                 vrv::kClassBytes},
                      NeededCase{"VideoEvent", 0x1000, PE_SELECT_1, PE_VIDEO_CLASS, vrv::kVideoBytes},
                      // A request is no video event, whatever its class.
                      NeededCase{"VideoRequest", 0, PE_SELECT_1, PE_VIDEO_CLASS, vrv::kClassBytes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BytesNeededWords, EndOfEachWord) {
    EXPECT_EQ(vrv::kKindBytes, offsetof(_PlugInEvent, eventClass));
    EXPECT_EQ(vrv::kClassBytes, offsetof(_PlugInEvent, eventClass) + 4);
    // The start mark counts as one byte, so a video record may end right after it, before the rest
    // of the body.
    EXPECT_EQ(vrv::kVideoBytes, offsetof(_PlugInEvent, startMark) + 1);
}

// ---- the status written back -------------------------------------------------

class WriteStatusTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WriteStatusTest, OnlyWhereTheResultHasRoom) {
    const uint32_t size = GetParam();
    // First size at which the whole status fits; one byte less must leave it untouched rather than
    // partly written.
    constexpr size_t kEnd = offsetof(PlugInEventResult, status) + sizeof(int32_t);
    // The object is complete whatever size it claims, so a write that ignores the size lands in
    // real storage and is caught by the checks below.
    PlugInEventResult result{size, 1, STATUS_NOT_WRITTEN};
    vrv::writeStatus(&result, PE_NO_MEMORY);
    EXPECT_EQ(result.status, size >= kEnd ? PE_NO_MEMORY : STATUS_NOT_WRITTEN);
    EXPECT_EQ(result.size, size) << "the size word was touched";
    EXPECT_EQ(result.version, 1u) << "the version word was touched";
}

// Offset plus 3 and plus 4 sit on either side of the limit. 0xFFFFFFFF checks that the size is
// compared as unsigned: read as a signed 32-bit value it would be -1 and the status would be
// withheld.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteStatusTest,
                         ::testing::Values(0u, 4u, 8u,
                                           static_cast<uint32_t>(offsetof(PlugInEventResult, status) + 3),
                                           static_cast<uint32_t>(offsetof(PlugInEventResult, status) + 4),
                                           static_cast<uint32_t>(sizeof(PlugInEventResult)), 0xFFFFFFFFu));

}  // namespace
