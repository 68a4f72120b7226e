// SPDX-License-Identifier: MIT
#include "core_allocations.h"

#include "copy_pool.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

extern "C" {
void* __real_malloc(size_t size);
void __real_free(void* p);
}

namespace {

std::atomic<bool> g_watching{false};
int g_copySlot = -1;
std::atomic<size_t> g_failSize{0};
std::atomic<int> g_failCount{0};

void report(const char* entry, const void* p, size_t size) {
    kit::Call c;
    c.plugin = "core";
    c.entry = entry;
    c.data = p;
    c.length = static_cast<uint32_t>(size);
    kit::Journal::record(std::move(c));
}

bool failThis(size_t size) {
    if (g_failCount.load() <= 0 || g_failSize.load() != size) return false;
    return g_failCount.fetch_sub(1) > 0;
}

// The core's copies of event data come from its pools, mostly without a
// malloc: each is allocated as it is taken and freed as it is put, as far as
// the watch is concerned.
void copyFreed(void* p, size_t) {
    if (g_watching.load()) report("Free", p, 0);
}

int copyTaken(void* p, size_t size) {
    if (!g_watching.load()) return 1;
    if (failThis(size)) {
        report("AllocFailed", nullptr, size);
        return 0;
    }
    report("Alloc", p, size);
    return 1;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    if (!g_watching.load()) return __real_malloc(size);
    if (failThis(size)) {
        report("AllocFailed", nullptr, size);
        return nullptr;
    }
    void* p = __real_malloc(size);
    if (p != nullptr) report("Alloc", p, size);
    return p;
}

extern "C" void __wrap_free(void* p) {
    // Reported before the address can be handed out again.
    if (p != nullptr && g_watching.load()) report("Free", p, 0);
    __real_free(p);
}

namespace kit {

AllocationWatch::AllocationWatch() {
    g_copySlot = vrv_copies_watch(copyFreed, copyTaken);
    g_watching.store(true);
}

AllocationWatch::~AllocationWatch() {
    g_watching.store(false);
    vrv_copies_unwatch(g_copySlot);
    g_copySlot = -1;
    g_failCount.store(0);
}

void AllocationWatch::failAllocations(size_t size, int count) {
    g_failSize.store(size);
    g_failCount.store(count);
}

std::vector<std::string> bufferFaults(const std::vector<Call>& calls) {
    std::vector<std::string> faults;
    std::set<const void*> live;
    std::set<const void*> freed;  // freed by the core and not allocated again since
    auto hex = [](const void* p) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", p);
        return std::string(text);
    };
    for (const Call& r : calls) {
        const void* p = r.data;
        const std::string& entry = r.entry;
        if (r.plugin == "core") {
            if (entry == "Alloc") {
                live.insert(p);
                freed.erase(p);
            } else if (entry == "Free") {
                if (live.erase(p) != 0) {
                    freed.insert(p);
                } else if (freed.count(p) != 0) {
                    faults.push_back("buffer " + hex(p) + " freed twice");
                }
            }
            continue;
        }
        // Every buffer a call receives is a core copy that is still allocated.
        if ((entry == "Write" || entry == "IOCTL" || entry == "Read") && p != nullptr && live.count(p) == 0)
            faults.push_back(r.plugin + " " + entry + " received " + hex(p) +
                             (freed.count(p) != 0 ? ", already freed" : ", not a core copy"));
    }
    for (const void* p : live) faults.push_back("buffer " + hex(p) + " never freed");
    return faults;
}

}  // namespace kit
