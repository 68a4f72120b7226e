/* SPDX-License-Identifier: MIT */
// The reply gates of running request Reads, and the cookies of cancelled
// requests. Shared by the core and by every call thread, so that a call that
// outlives the core can still take its gate down safely.
//
// A cancel matters only to Reads with its cookie that may still reply: those
// started and not yet returned. It is kept only while such a Read exists, so
// the cancels kept never outnumber the Reads running.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "mutex.h"
#include "pt.h"

// Per-thread reply gate of a request Read that carries a cookie.
struct Waiter {
    pt::semaphore gate{1};    // admits one reply with data at a time
    void* pending = nullptr;  // the reply buffer in flight; under ReplyGates::m_waitLock
    // Under ReplyGates::m_waitLock: the Read's cookie, whether a reply waits
    // at the gate now, and whether a cancel has opened the gate for it.
    uint32_t cookie = 0;
    bool waiting = false;
    bool cancelled = false;
};

class ReplyGates {
  public:
    // Gives the calling thread (a request Read's call thread) a waiter if it
    // has none. Nothing for cookie 0: a Read without a cookie takes no reply.
    void addWaiter(uint32_t cookie) EXCLUDES(m_waitLock);
    // Destroys the calling thread's waiter, if it has one.
    void removeWaiter(uint32_t cookie) EXCLUDES(m_waitLock);
    // For a reply: the calling thread's waiter, or null when the cookie is
    // cancelled or the thread has none. One lock hold for both.
    Waiter* waiterForReply(uint32_t cookie) EXCLUDES(m_waitLock);
    // A reply with data passes the gate of the calling thread's waiter: waits
    // until the previous reply's buffer is freed, a cancel of the cookie
    // comes or the core stops (openAll). False when a cancel ended the wait:
    // the reply is refused like any reply after a cancel.
    bool passGate(Waiter* waiter) EXCLUDES(m_waitLock);
    // Records the buffer of the reply now in flight. False when there was
    // no memory to record it; nothing is recorded then.
    bool setPending(Waiter* waiter, void* data) EXCLUDES(m_waitLock);
    // Opens the waiter whose reply buffer is `data`, if there is one. Runs
    // for every buffer the core frees, so it costs the same however many
    // Reads are running: a look at a count when no reply is in flight, one
    // hash lookup otherwise.
    void releaseWaiter(void* data) EXCLUDES(m_waitLock);
    // Opens every waiter once, whatever it waits for; used when the core
    // stops, so that no reply stays blocked on a buffer nobody will free.
    void openAll() EXCLUDES(m_waitLock);

    // `reads` Reads with this cookie are being started (counted before any
    // of their threads runs, so that a cancel that comes before a Read has
    // begun is kept for it), or one has ended (after it returned, or when it
    // never ran).
    void readStarting(uint32_t cookie, uint32_t reads = 1) EXCLUDES(m_waitLock);
    void readEnded(uint32_t cookie) EXCLUDES(m_waitLock);

    // Replies with this cookie get PE_NO_WAITER until it is requested again;
    // a reply that waits at the gate of a Read with this cookie stops waiting
    // and gets it too. False when the cancel could not be recorded for want
    // of memory.
    bool cancel(uint32_t cookie) EXCLUDES(m_waitLock);
    void uncancel(uint32_t cookie) EXCLUDES(m_waitLock);

  private:
    vrv::Mutex m_waitLock;
    std::set<uint32_t> m_cancelledCookies GUARDED_BY(m_waitLock);
    // Reads started and not yet ended, by cookie (never 0).
    std::map<uint32_t, uint32_t> m_readsByCookie GUARDED_BY(m_waitLock);
    std::map<pt::threadid, std::unique_ptr<Waiter>> m_waiters GUARDED_BY(m_waitLock);
    // The waiter of each reply buffer in flight: waiter->pending == buffer.
    std::unordered_map<void*, Waiter*> m_pending GUARDED_BY(m_waitLock);
    // The size of m_pending. A buffer is recorded before it is queued, and
    // every free of it follows its delivery, so a free that reads zero here
    // has no waiter to open.
    std::atomic<size_t> m_pendingCount{0};
};
