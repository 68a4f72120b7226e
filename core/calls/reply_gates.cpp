// SPDX-License-Identifier: MIT
#include "reply_gates.h"

#include <new>

void ReplyGates::addWaiter(uint32_t cookie) {
    if (cookie == 0) return;
    vrv::MutexLock hold(m_waitLock);
    // Without memory for a waiter the Read takes no reply: its replies get
    // PE_NO_WAITER, as for any thread without one.
    try {
        auto& slot = m_waiters[pthread_self()];
        if (!slot) {
            slot = std::make_unique<Waiter>();
            slot->cookie = cookie;
        }
    } catch (const std::bad_alloc&) {
        m_waiters.erase(pthread_self());
    }
}

void ReplyGates::removeWaiter(uint32_t cookie) {
    if (cookie == 0) return;
    vrv::MutexLock hold(m_waitLock);
    auto it = m_waiters.find(pthread_self());
    if (it == m_waiters.end()) return;
    if (it->second->pending != nullptr && m_pending.erase(it->second->pending) != 0)
        m_pendingCount.fetch_sub(1, std::memory_order_relaxed);
    m_waiters.erase(it);
}

Waiter* ReplyGates::waiterForReply(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    if (m_cancelledCookies.count(cookie) != 0) return nullptr;
    auto it = m_waiters.find(pthread_self());
    return it == m_waiters.end() ? nullptr : it->second.get();
}

bool ReplyGates::passGate(Waiter* waiter) {
    {
        vrv::MutexLock hold(m_waitLock);
        waiter->waiting = true;
    }
    waiter->gate.wait();
    vrv::MutexLock hold(m_waitLock);
    waiter->waiting = false;
    // The cancel's post is the one taken here, or it stays for the reply
    // after this one while the post of a freed buffer was taken: either way
    // the gate's count is what the buffers in flight leave it.
    const bool cancelled = waiter->cancelled;
    waiter->cancelled = false;
    return !cancelled;
}

bool ReplyGates::setPending(Waiter* waiter, void* data) {
    vrv::MutexLock hold(m_waitLock);
    // Runs on a sender's thread: an allocation failure comes back as false.
    try {
        if (!m_pending.try_emplace(data, waiter).second) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_pendingCount.fetch_add(1, std::memory_order_relaxed);
    waiter->pending = data;
    return true;
}

void ReplyGates::releaseWaiter(void* data) {
    if (data == nullptr || m_pendingCount.load(std::memory_order_relaxed) == 0) return;
    vrv::MutexLock hold(m_waitLock);
    auto it = m_pending.find(data);
    if (it == m_pending.end()) return;
    Waiter* waiter = it->second;
    m_pending.erase(it);
    m_pendingCount.fetch_sub(1, std::memory_order_relaxed);
    waiter->pending = nullptr;
    waiter->gate.post();
}

void ReplyGates::openAll() {
    vrv::MutexLock hold(m_waitLock);
    for (auto& [thread, waiter] : m_waiters) waiter->gate.post();
}

void ReplyGates::readStarting(uint32_t cookie, uint32_t reads) {
    if (cookie == 0 || reads == 0) return;
    vrv::MutexLock hold(m_waitLock);
    // Without memory for the count a cancel of this Read is not kept: its
    // replies are then admitted as if the cancel had come too late.
    try {
        m_readsByCookie[cookie] += reads;
    } catch (const std::bad_alloc&) {
    }
}

void ReplyGates::readEnded(uint32_t cookie) {
    if (cookie == 0) return;
    vrv::MutexLock hold(m_waitLock);
    auto it = m_readsByCookie.find(cookie);
    if (it == m_readsByCookie.end()) return;
    if (--it->second != 0) return;
    m_readsByCookie.erase(it);
    // No Read is left that could reply with this cookie: a later Read with it
    // comes from a new request, which would lift the cancel anyway.
    m_cancelledCookies.erase(cookie);
}

bool ReplyGates::cancel(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    // Nothing runs that could reply: the cancel is done by being accepted.
    if (m_readsByCookie.count(cookie) == 0) return true;
    try {
        m_cancelledCookies.insert(cookie);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A reply of the cancelled request that waits for a buffer which may
    // never be released stops waiting.
    for (auto& [thread, waiter] : m_waiters) {
        if (waiter->cookie != cookie || !waiter->waiting || waiter->cancelled) continue;
        waiter->cancelled = true;
        waiter->gate.post();
    }
    return true;
}

void ReplyGates::uncancel(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    m_cancelledCookies.erase(cookie);
}
