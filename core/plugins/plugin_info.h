/* SPDX-License-Identifier: MIT */
// The core's record of one accepted plugin, and the immutable view of the
// plugin list that threads other than the main thread read.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_admission.h"

class wxDynamicLibrary;

namespace pt {
class thread;
}

// What the event handler thread counts of its calls into one plugin: the
// Writes and IOCTLs made and the longest of them. One writer (that thread),
// relaxed atomics; read at any time for the statistics. A cache line of its
// own, so that the counting never meets the traffic of other threads.
struct alignas(64) PluginCallStats {
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> longestNanoseconds{0};

    // The event handler thread, after each call.
    void count(int64_t nanoseconds) {
        calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (nanoseconds > longestNanoseconds.load(std::memory_order_relaxed))
            longestNanoseconds.store(nanoseconds, std::memory_order_relaxed);
    }
};

struct _PlugInInfo {
    // The loaded shared object; destroying it releases the library. A record
    // whose library is null stands for no plugin and is skipped everywhere.
    std::unique_ptr<wxDynamicLibrary> library;

    // The address of each entry point (pfnLoad, ... pfnIoctl), or null when
    // the plugin does not export it.
#define VRV_ENTRY_SLOT(INDEX, Name, Records) PlugInEntryPoint pfn##Records = nullptr;
    PE_ENTRY_POINTS(VRV_ENTRY_SLOT)
#undef VRV_ENTRY_SLOT

    // Only record that a call was started: call threads delete themselves,
    // so these pointers are never followed.
    pt::thread* ioctlThread = nullptr;
    pt::thread* readThread = nullptr;
    pt::thread* writeThread = nullptr;

    PlugInLoadOut loadInfo{};
    std::string fileName;
    int32_t openCode = 0;
    int64_t loadTime = 0;
    int64_t openTime = 0;
    // Its slot in the table of plugin files (call_mark.h); -1 when none.
    int guardSlot = -1;

    // Admits the calls into this plugin made on call threads. Shared with
    // those threads and with the published plugin tables; lives as long as
    // the record.
    std::shared_ptr<CallAdmission> admission = std::make_shared<CallAdmission>();
    // The event handler thread's calls into this plugin, shared the same way.
    std::shared_ptr<PluginCallStats> callStats = std::make_shared<PluginCallStats>();

    _PlugInInfo();
    ~_PlugInInfo();
    _PlugInInfo(_PlugInInfo&&) noexcept;
    _PlugInInfo& operator=(_PlugInInfo&&) noexcept;
};

// What the router and the event handler thread need of one plugin. Copied
// out of the plugin list whenever the list changes, so that those threads
// never read a list that the main thread is changing.
struct PluginRoute {
    uint32_t id = 0;
    uint32_t services[PE_SERVICE_MASKS] = {};
    bool acceptsRead = false;
    bool acceptsWrite = false;
    PlugInEntryPoint pfnRead = nullptr;
    PlugInEntryPoint pfnWrite = nullptr;
    PlugInEntryPoint pfnIoctl = nullptr;
    std::shared_ptr<CallAdmission> admission;
    std::shared_ptr<PluginCallStats> callStats;
    // For messages about the plugin.
    std::string fileName;
    // Its slot in the table of plugin files, for the mark of each call.
    int guardSlot = -1;
};

// One published state of the plugin list, in list order. Never changed once
// published.
struct PluginTable {
    std::vector<PluginRoute> plugins;
};

// The exported name of an entry point ("Load", ... "IOCTL").
const char* entryPointName(PlugInEntry entry);

// The close-order predicate: true when a's watchdogServices is greater than
// b's (unsigned); false for equal values.
bool compare_watchdogServices(const _PlugInInfo& a, const _PlugInInfo& b);
