// A call into a plugin on a thread of its own: the thread carries private
// copies of the call's records and data, makes the one call, tidies up and
// deletes itself. Every Read and IOCTL request 1 runs this way.
#pragma once

#include <memory>

#include "envelopes.h"
#include "pt.h"

class ServiceCore;
class PluginCallGate;
class ReplyGates;
struct _PlugInInfo;

class PluginThread : public pt::thread {
  public:
    // Builds a call thread and starts it. Nothing happens, and null is
    // returned, when there is no entry point, the plugin's gate is closed,
    // the data cannot be copied or the thread cannot be started; whatever was
    // copied is freed then. The records are copied: the caller's may go out
    // of scope, and its data buffer is not used after this returns.
    static PluginThread* launch(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                                const std::shared_ptr<PluginCallGate>& calls, const CallEnvelope& call,
                                const ResultEnvelope& result);

    ~PluginThread() override;

  protected:
    void execute() override;
    void cleanup() override;

  private:
    PluginThread(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                 const std::shared_ptr<PluginCallGate>& calls, const CallEnvelope& call,
                 const ResultEnvelope& result);
    // Replaces the in-record's data pointer by a private copy; false when the
    // copy could not be allocated.
    bool copyData();
    void** dataSlot();
    void freeData();

    // The owner of the waiters. Held, not borrowed, so that a call that
    // returns after the core has gone can still take its waiter down.
    std::shared_ptr<ReplyGates> m_gates;
    PlugInEntryPoint m_entry;
    std::shared_ptr<PluginCallGate> m_calls;
    CallEnvelope m_call;
    ResultEnvelope m_result;
};

// Envelopes with the header set and the records zeroed.
CallEnvelope makeCallEnvelope(PlugInEntry entry);
ResultEnvelope makeResultEnvelope(PlugInEntry entry);

// The start-up Read of one plugin; records the thread in readThread.
bool startReadThread(ServiceCore* core, _PlugInInfo& plugin);
// IOCTL request 1 of one plugin; records the thread in ioctlThread.
bool startIoctlThread(ServiceCore* core, _PlugInInfo& plugin);
