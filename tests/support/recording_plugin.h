/* SPDX-License-Identifier: MIT */
// A plugin behaviour that records every delivery it gets and lets a test
// hook each entry point. By default it takes every event class by Write on
// all nine selectors and accepts Reads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_behaviour.h"
#include "plugin_sandbox.h"
#include "tagged_data.h"

namespace kit {

struct Delivery {
    uint32_t request = 0;  // 0 for Write, else the IOCTL request
    uint32_t sourceId = 0;
    uint32_t flags = 0;
    uint32_t cookie = 0;
    void* data = nullptr;
    uint32_t length = 0;
    std::string bytes;    // untagged data: its first bytes, as delivered
    bool tagged = false;  // a whole, unchanged tagged buffer
    BufferTag tag{};
};

class RecordingPlugin : public PluginBehaviour {
  public:
    RecordingPlugin();

    // Load answers.
    uint32_t services = 0xFFFFFFFFu;
    bool acceptsRead = true;
    bool acceptsWrite = true;
    bool startThread = false;
    uint32_t idOverride = 0;  // nonzero: report this ID

    // Hooks; each may be empty.
    std::function<void(RecordingPlugin&)> onLoad, onOpen, onClose, onUnload;
    std::function<void(RecordingPlugin&, const PlugInReadIn&)> onRead;
    std::function<void(RecordingPlugin&, const PlugInIoctlIn&)> onStart;  // request 1
    // Called for every Write and IOCTL 2/3 after it is recorded; returns
    // keepData. Empty: keep nothing.
    std::function<bool(RecordingPlugin&, const Delivery&)> onDelivery;

    std::vector<Delivery> deliveries() const;
    size_t deliveryCount() const;
    std::atomic<uint32_t> reads{0}, starts{0}, opens{0}, closes{0}, unloads{0}, loads{0};

    int32_t load(PlugInLoadOut& out) override;
    void open() override;
    void close() override;
    void unload() override;
    void read(const PlugInReadIn& in) override;
    bool write(const PlugInWriteIn& in) override;
    bool ioctl(const PlugInIoctlIn& in) override;

  private:
    bool deliver(Delivery d);
    mutable std::mutex m_lock;
    std::vector<Delivery> m_deliveries;
};

// A sandbox with two recording plugins on trampoline copies 0 and 1: a
// sender that takes neither Reads nor Writes, and a receiver that takes
// everything.
struct SenderAndReceiver {
    SenderAndReceiver() {
        sender.attach(sandbox.addTrampoline(0));
        receiver.attach(sandbox.addTrampoline(1));
        sender.acceptsRead = false;
        sender.acceptsWrite = false;
    }
    PluginSandbox sandbox;
    RecordingPlugin sender, receiver;
};

// Polls `done` every millisecond for up to `seconds`; true when it held.
bool waitUntil(const std::function<bool()>& done, double seconds = 20.0);

}  // namespace kit

namespace kit {
// Runs `work` on a thread of its own and waits up to `seconds` for it; a run
// that takes longer is a hang: the test reports it and the process aborts,
// since a stuck thread cannot be taken back.
void runWithin(const std::function<void()>& work, double seconds, const char* what);
}  // namespace kit
