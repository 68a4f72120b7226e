/* SPDX-License-Identifier: MIT */
// A call into a plugin on a thread of its own: the call carries private
// copies of its records and data, is built in the slot of the call thread
// that runs it and nothing else meanwhile (call_thread_pool.h), makes the one
// call, tidies up and is destroyed there. Every Read and IOCTL request 1
// runs this way.
#pragma once

#include <cstdint>
#include <memory>

#include "call_envelope.h"
#include "pt.h"

class CallAdmission;
class ReplyGates;

class PluginCall {
  public:
    // Builds the call and starts it on a call thread of its own; returns that
    // thread. Nothing happens, and null is returned, when there is no entry
    // point, the plugin refuses new calls, the data cannot be copied or no
    // thread can be had; whatever was copied is freed then. The records are
    // copied: the caller's may go out of scope, and its data buffer is not
    // used after this returns. `failure`, when given, tells why no call was
    // started. With a `bound`, no call starts while that many calls run in
    // the plugin already. A request Read's caller has counted it with its
    // cookie (ReplyGates::readStarting) before, and ends the count when none
    // was started; the call ends it when it has run.
    enum class Failure { None, NotWanted, NoResources, AtBound };
    static pt::thread* launch(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                              const std::shared_ptr<CallAdmission>& admission, const CallEnvelope& call,
                              const ResultEnvelope& result, Failure* failure = nullptr,
                              uint32_t bound = UINT32_MAX);

    // Built by launch() in the slot of the call thread that runs it.
    PluginCall(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
               const std::shared_ptr<CallAdmission>& admission, const CallEnvelope& call,
               const ResultEnvelope& result);
    ~PluginCall();
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;

    // On the call thread: the call itself (with the Read's waiter around it),
    // then the tidy-up, after which no code of the plugin runs there.
    void execute();
    void cleanup();

  private:
    // Replaces the in-record's data pointer by a private copy; false when the
    // copy could not be allocated.
    bool copyData();
    bool isRead() const { return m_call.entry == PLUGIN_ENTRY_READ; }
    uint32_t cookie() const { return isRead() ? m_call.record.read.replyCookie : 0; }
    void freeData();

    // The owner of the waiters. Held, not borrowed, so that a call that
    // returns after the core has gone can still take its waiter down.
    std::shared_ptr<ReplyGates> m_gates;
    PlugInEntryPoint m_entry;
    std::shared_ptr<CallAdmission> m_admission;
    CallEnvelope m_call;
    ResultEnvelope m_result;
};

// The start-up Read of one plugin.
pt::thread* startStartupRead(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint read,
                             const std::shared_ptr<CallAdmission>& admission);
// IOCTL request 1 of one plugin.
pt::thread* startIoctlStart(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint ioctl,
                            const std::shared_ptr<CallAdmission>& admission);
