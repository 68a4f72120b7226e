// SPDX-License-Identifier: MIT
#include "caller_marks.h"

#include <new>

#include "wait.h"

namespace vrv {
namespace {

// One thread's mark, on a cache line of its own. Marks are never freed: a
// thread that ends leaves its mark for the next thread to take.
struct alignas(64) Mark {
    std::atomic<uint64_t> value{0};
    std::atomic<bool> taken{true};
    Mark* next = nullptr;
};

std::atomic<Mark*> g_marks{nullptr};
// Callers for whom no mark could be allocated count here instead.
std::atomic<uint64_t> g_overflowInside{0};

Mark* takeMark() {
    for (Mark* m = g_marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
        bool taken = false;
        if (m->taken.compare_exchange_strong(taken, true)) return m;
    }
    Mark* m = new (std::nothrow) Mark;
    if (m == nullptr) return nullptr;
    m->next = g_marks.load(std::memory_order_relaxed);
    while (!g_marks.compare_exchange_weak(m->next, m, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return m;
}

struct ThreadMark {
    Mark* mark = nullptr;
    bool tried = false;
    int depth = 0;
    ~ThreadMark() {
        if (mark != nullptr) mark->taken.store(false);
    }
};

thread_local ThreadMark t_mark;

}  // namespace

CallerMarks::Scope::Scope() {
    ThreadMark& t = t_mark;
    if (t.depth++ != 0) return;
    if (!t.tried) {
        t.tried = true;
        t.mark = takeMark();
    }
    if (t.mark != nullptr) {
        t.mark->value.store(t.mark->value.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    } else {
        g_overflowInside.fetch_add(1, std::memory_order_seq_cst);
    }
}

CallerMarks::Scope::~Scope() {
    ThreadMark& t = t_mark;
    if (--t.depth != 0) return;
    if (t.mark != nullptr)
        t.mark->value.store(t.mark->value.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    else
        g_overflowInside.fetch_sub(1, std::memory_order_seq_cst);
}

void CallerMarks::waitForCallers(const std::function<void()>& between) {
    waitForCallers(vrv::kNoDeadline, between);
}

bool CallerMarks::waitForCallers(std::chrono::steady_clock::time_point deadline,
                                 const std::function<void()>& between) {
    const auto until = [&](auto left) { return vrv::pollUntil(deadline, 1, left, between); };
    // A mark that is odd now either belongs to a caller that was inside
    // already, which is waited for, or to a later one, which leaves soon.
    for (Mark* m = g_marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
        const uint64_t value = m->value.load(std::memory_order_seq_cst);
        if ((value & 1) != 0 && !until([&] { return m->value.load(std::memory_order_seq_cst) != value; }))
            return false;
    }
    return until([] { return g_overflowInside.load(std::memory_order_seq_cst) == 0; });
}

}  // namespace vrv
