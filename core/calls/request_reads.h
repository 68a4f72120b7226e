// The Reads of one request, started one per receiving plugin on the
// sender's thread. A Read that cannot be started for want of a thread or of
// memory is lost to its receiver: the sender learns of it through
// PE_NO_MEMORY, and the log through one warning per episode of such
// failures, with the count given when the episode ends.
#pragma once

#include <cstdint>
#include <memory>

#include "call_envelope.h"

class CallAdmission;
class ReplyGates;

class RequestReads {
  public:
    RequestReads(const std::shared_ptr<ReplyGates>& gates, const ReadCall& read);
    RequestReads(const RequestReads&) = delete;
    RequestReads& operator=(const RequestReads&) = delete;

    // Starts the request's Read in one plugin.
    void start(PlugInEntryPoint read, const std::shared_ptr<CallAdmission>& admission);
    // The sender's status: PE_OK, or PE_NO_MEMORY when any Read could not be
    // started (the others run all the same). Reports to the log.
    int32_t finish();

  private:
    const std::shared_ptr<ReplyGates>& m_gates;
    const ReadCall& m_read;
    uint32_t m_started = 0;
    uint32_t m_failed = 0;
};

// Ends an episode of Reads that could not be started, if one is open, with
// the message that counts them. The core calls it when it stops.
void endReadStartEpisode();
