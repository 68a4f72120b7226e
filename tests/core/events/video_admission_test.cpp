// SPDX-License-Identifier: MIT
// VideoAdmission on its own: the outcome of each video event of a sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_record.h"
#include "video_admission.h"

namespace {

// Replays scripted lists of steps against one fresh VideoAdmission and checks the status that each
// video event gets. Small builder functions write the steps, a sequence is one test parameter, and
// the single test body runs its steps in order. Since the object lives for the whole sequence, an
// expected status depends on the steps before it. A forget step only changes state and has no
// status to compare.
enum class Op { Event, Forget };
struct Step {
    Op op;
    uint32_t source;
    bool startMark;
    bool throttling;
    int32_t status;  // for Event
    int repeat = 1;  // the same step this many times
};
Step frame(uint32_t source, int32_t status, int repeat = 1) {
    return {Op::Event, source, false, false, status, repeat};
}
Step mark(uint32_t source, int32_t status = PE_OK) { return {Op::Event, source, true, false, status}; }
// Expects PE_THROTTLED, which does not hold for a frame without a mark from a source never marked:
// that one is answered PE_NOT_ADMITTED, so its case writes the Step out by hand.
Step throttled(uint32_t source, bool startMark) { return {Op::Event, source, startMark, true, PE_THROTTLED}; }
Step forget(uint32_t source) { return {Op::Forget, source, false, false, 0}; }

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the parameter would be shown as raw bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class VideoAdmissionSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(VideoAdmissionSequence, OutcomeOfEachEvent) {
    VideoAdmission admission;
    size_t i = 0;
    for (const Step& s : GetParam().steps) {
        for (int r = 0; r < s.repeat; ++r) {
            if (s.op == Op::Forget) {
                admission.forget(s.source);
                continue;
            }
            _PlugInEvent e = PE_RECORD_INIT(_PlugInEvent);
            e.sourceId = s.source;
            e.flags = PE_SELECT_1;
            e.eventClass = PE_VIDEO_CLASS;
            e.startMark = s.startMark ? PE_START_MARK : 0;
            // ASSERT rather than EXPECT: after one wrong status the admission state is no longer
            // the one the script assumes, so later mismatches would only be noise.
            ASSERT_EQ(admission.admit(e, s.throttling), s.status) << "step " << i << ", event " << r;
        }
        // Counts steps, not events. In FrameLimit the mark is step 0, all kFrames frames are step
        // 1, and the frame over the limit is step 2, event 0.
        ++i;
    }
}

constexpr uint32_t A = 0x7000, B = 0x7001;
constexpr int kFrames = PE_FRAMES_PER_START;

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoAdmissionSequence,
    ::testing::Values(
        SequenceCase{"NeverMarkedIsNotAdmitted", {frame(A, PE_NOT_ADMITTED, 2)}},
        SequenceCase{"StartMarkAdmits", {mark(A), frame(A, PE_OK, 3)}},
        // The mark, then PE_FRAMES_PER_START frames; the next one ends the
        // sequence and the source needs a mark again.
        SequenceCase{"FrameLimit",
                     {mark(A), frame(A, PE_OK, kFrames), frame(A, PE_FRAME_LIMIT), frame(A, PE_NOT_ADMITTED),
                      mark(A), frame(A, PE_OK)}},
        SequenceCase{
            "RestartMarkCountsAgain",
            {mark(A), frame(A, PE_OK, kFrames), mark(A), frame(A, PE_OK, kFrames), frame(A, PE_FRAME_LIMIT)}},
        SequenceCase{"MarkWithTheLimitReachedStillAdmits",
                     {mark(A), frame(A, PE_OK, kFrames), mark(A), frame(A, PE_OK)}},
        SequenceCase{"ThrottledMarkAdmitsNothing", {throttled(A, true), frame(A, PE_NOT_ADMITTED)}},
        SequenceCase{"ThrottledFrameEndsTheSequence",
                     {mark(A), frame(A, PE_OK), throttled(A, false), frame(A, PE_NOT_ADMITTED), mark(A),
                      frame(A, PE_OK)}},
        SequenceCase{"ThrottledUnknownSourceIsNotAdmitted", {{Op::Event, A, false, true, PE_NOT_ADMITTED}}},
        SequenceCase{"ForgetNeedsAMarkAgain",
                     {mark(A), forget(A), frame(A, PE_NOT_ADMITTED), mark(A), frame(A, PE_OK)}},
        SequenceCase{"ForgetOfAnUnknownSourceChangesNothing", {forget(B), mark(A), frame(A, PE_OK)}},
        SequenceCase{"SourcesAreCountedApart",
                     {mark(A), frame(A, PE_OK, kFrames), mark(B), frame(A, PE_FRAME_LIMIT), frame(B, PE_OK),
                      forget(B), frame(B, PE_NOT_ADMITTED), mark(A), frame(A, PE_OK)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
