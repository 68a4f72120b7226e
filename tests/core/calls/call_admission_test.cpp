// SPDX-License-Identifier: MIT
// CallAdmission on its own: calls admitted and left, new calls refused once
// the plugin closes, and admits racing the refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "call_admission.h"

namespace {

// Runs tables of steps against a fresh CallAdmission on one thread, then has four threads admit
// and leave in a loop while the main thread refuses new calls. Both tests pair each successful
// admit with one leave and expect a refused admit to leave the count alone. The callers' loops end
// only when an admit is refused, so refuseNew has to come before the joins.
enum class Op { Admit, Leave, RefuseNew };
// running and refusing are the state expected after the step. Leave and RefuseNew steps never read
// admitted, so the tables set it to false.
struct Step {
    Op op;
    bool admitted;  // for Admit: the expected answer
    uint32_t running;
    bool refusing;
};
struct AdmissionCase {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class CallAdmissionSequence : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(CallAdmissionSequence, AnswersAndCountsAfterEachStep) {
    CallAdmission admission;
    EXPECT_EQ(admission.running(), 0u);
    EXPECT_FALSE(admission.refusing());
    size_t i = 0;
    for (const Step& s : GetParam().steps) {
        switch (s.op) {
            case Op::Admit:
                EXPECT_EQ(admission.admit(), s.admitted) << "step " << i;
                break;
            case Op::Leave:
                admission.leave();
                break;
            case Op::RefuseNew:
                admission.refuseNew();
                break;
        }
        // Checked after refused admits too: in RefusalKeepsCallsUnderWay the fourth step is
        // refused and the count stays 2.
        EXPECT_EQ(admission.running(), s.running) << "step " << i;
        EXPECT_EQ(admission.refusing(), s.refusing) << "step " << i;
        ++i;
    }
}

// The last argument turns each case name into a test name suffix, so names must be unique and
// valid in a gtest name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallAdmissionSequence,
    ::testing::Values(
        AdmissionCase{"AdmitAndLeave", {{Op::Admit, true, 1, false}, {Op::Leave, false, 0, false}}},
        AdmissionCase{"CallsOverlap",
                      {{Op::Admit, true, 1, false},
                       {Op::Admit, true, 2, false},
                       {Op::Leave, false, 1, false},
                       {Op::Admit, true, 2, false},
                       {Op::Leave, false, 1, false},
                       {Op::Leave, false, 0, false}}},
        AdmissionCase{"RefusedWhenNoneRuns", {{Op::RefuseNew, false, 0, true}, {Op::Admit, false, 0, true}}},
        // Calls under way go on and are still counted until they leave.
        AdmissionCase{"RefusalKeepsCallsUnderWay",
                      {{Op::Admit, true, 1, false},
                       {Op::Admit, true, 2, false},
                       {Op::RefuseNew, false, 2, true},
                       {Op::Admit, false, 2, true},
                       {Op::Leave, false, 1, true},
                       {Op::Leave, false, 0, true},
                       {Op::Admit, false, 0, true}}},
        AdmissionCase{"RefuseTwice", {{Op::RefuseNew, false, 0, true}, {Op::RefuseNew, false, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallAdmissionRace, NoAdmitSucceedsAfterRefuseNewAndEveryCallIsCounted) {
    CallAdmission admission;
    constexpr int kThreads = 4;
    std::atomic<bool> refused{false};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> admitted{0};
    std::atomic<uint64_t> lateAdmits{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (;;) {
                // Must be read before admit: true here means refuseNew had already returned, so a
                // success below is an error. Read afterwards, it could also blame an admit that
                // won the race fairly.
                const bool refusedBefore = refused.load(std::memory_order_acquire);
                if (!admission.admit()) {
                    // Once refused, refused for good.
                    EXPECT_TRUE(admission.refusing());
                    return;
                }
                if (refusedBefore) ++lateAdmits;
                ++admitted;
                // Only a lower bound holds: this call is still counted, and the other callers may
                // bring the count up to 4.
                EXPECT_GE(admission.running(), 1u);
                admission.leave();
            }
        });
    }
    go = true;
    // Let the callers admit a good many calls before the refusal comes.
    while (admitted.load() < 10000) std::this_thread::yield();
    admission.refuseNew();
    // Set only after refuseNew returns, since admits during that call may still succeed. The
    // release pairs with the callers' acquire load.
    refused.store(true, std::memory_order_release);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(lateAdmits.load(), 0u) << "calls admitted after refuseNew had returned";
    EXPECT_EQ(admission.running(), 0u) << "a call that left is still counted";
    EXPECT_TRUE(admission.refusing());
    EXPECT_FALSE(admission.admit());
}

}  // namespace
