// The core's record of one accepted plugin, and the immutable view of the
// plugin list that threads other than the main thread read.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class wxDynamicLibrary;

namespace pt {
class thread;
}

// Counts the call threads running inside one plugin, and refuses new ones
// once the plugin is being unloaded, so that no plugin code runs after its
// library has been released.
class PluginCallGate {
  public:
    // Admits one more call; false once the gate is closed.
    bool tryEnter();
    // Ends a call admitted by tryEnter.
    void leave();
    // Refuses every later call; calls already admitted but not yet begun
    // are skipped (see closed), calls under way go on.
    void close();
    // True once close has run: an admitted call that has not reached the
    // plugin yet must not reach it any more.
    bool closed() const;
    // Number of admitted calls that have not ended yet.
    uint32_t busy() const;

  private:
    static constexpr uint32_t kClosed = 0x80000000u;
    std::atomic<uint32_t> m_state{0};
};

struct _PlugInInfo {
    // The loaded shared object; destroying it releases the library. A record
    // whose library is null stands for no plugin and is skipped everywhere.
    std::unique_ptr<wxDynamicLibrary> library;

    PlugInEntryPoint pfnLoad = nullptr;
    PlugInEntryPoint pfnUnload = nullptr;
    PlugInEntryPoint pfnOpen = nullptr;
    PlugInEntryPoint pfnClose = nullptr;
    PlugInEntryPoint pfnRead = nullptr;
    PlugInEntryPoint pfnWrite = nullptr;
    PlugInEntryPoint pfnSeek = nullptr;
    PlugInEntryPoint pfnIoctl = nullptr;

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

    // Shared with the call threads of this plugin and with the published
    // plugin tables; lives as long as the record.
    std::shared_ptr<PluginCallGate> calls = std::make_shared<PluginCallGate>();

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
    std::shared_ptr<PluginCallGate> calls;
};

// One published state of the plugin list, in list order. Never changed once
// published.
struct PluginTable {
    std::vector<PluginRoute> plugins;
};

// The close-order predicate: true when a's watchdogServices is greater than
// b's (unsigned); false for equal values.
bool compare_watchdogServices(const _PlugInInfo& a, const _PlugInInfo& b);
