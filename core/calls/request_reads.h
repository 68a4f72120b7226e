/* SPDX-License-Identifier: MIT */
// The Reads of one request, started one per receiving plugin on the
// sender's thread. A Read that cannot be started for want of a thread or of
// memory is lost to its receiver: the sender learns of it through
// PE_NO_MEMORY, and the log through one warning per episode of such
// failures, with the count given when the episode ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "call_envelope.h"

class CallAdmission;
class ReplyGates;

class RequestReads {
  public:
    // `reads`: how many times start() will be called. They are counted with
    // the request's cookie at once, before the first Read starts, so that
    // starting each Read takes no lock of the gates.
    RequestReads(const std::shared_ptr<ReplyGates>& gates, const ReadCall& read, uint32_t reads);
    RequestReads(const RequestReads&) = delete;
    RequestReads& operator=(const RequestReads&) = delete;

    // Starts the request's Read in one plugin (named for the log), unless
    // PE_MAX_CALLS_PER_PLUGIN calls run in it already: one plugin whose
    // calls never return must not take every thread the process can have.
    void start(PlugInEntryPoint read, const std::shared_ptr<CallAdmission>& admission,
               const std::string& plugin);
    // The sender's status: PE_OK; PE_NO_MEMORY when any Read could not be
    // started for want of a thread or memory; else PE_PLUGIN_BUSY when a
    // plugin was at its bound (the other Reads run all the same). Reports to
    // the log.
    int32_t finish();

  private:
    const std::shared_ptr<ReplyGates>& m_gates;
    const ReadCall& m_read;
    uint32_t m_started = 0;
    uint32_t m_failed = 0;
    uint32_t m_atBound = 0;
};

// Ends an episode of Reads that could not be started, if one is open, with
// the message that counts them. The core calls it when it stops.
void endReadStartEpisode();
