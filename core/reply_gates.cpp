/*
 * Paces the replies of each registered thread through a gate. The router looks up the calling
 * thread's waiter, waits on its gate and stores the copy as pending; releasing that copy posts the
 * gate. One lock covers waiters and cancelled cookies, but is not held during the wait, so a
 * release can get through.
 */
#include "reply_gates.h"

void ReplyGates::setWaiter(uint32_t cookie, pt::threadid thread, bool add) {
    if (cookie == 0) return;
    vrv::MutexLock hold(m_waitLock);
    if (add) {
        // Adding a thread twice keeps its waiter, and with it the pending buffer and gate count.
        auto& slot = m_waiters[thread];
        if (!slot) slot = std::make_unique<Waiter>();
    } else {
        m_waiters.erase(thread);
    }
}

Waiter* ReplyGates::findWaiter() {
    vrv::MutexLock hold(m_waitLock);
    auto it = m_waiters.find(pthread_self());
    return it == m_waiters.end() ? nullptr : it->second.get();
}

Waiter* ReplyGates::waiterForReply(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    if (m_cancelledCookies.count(cookie) != 0) return nullptr;
    auto it = m_waiters.find(pthread_self());
    return it == m_waiters.end() ? nullptr : it->second.get();
}

void ReplyGates::setPending(Waiter* waiter, void* data) {
    vrv::MutexLock hold(m_waitLock);
    waiter->pending = data;
}

void ReplyGates::releaseWaiter(void* data) {
    if (data == nullptr) return;
    vrv::MutexLock hold(m_waitLock);
    for (auto& [thread, waiter] : m_waiters) {
        if (waiter->pending == data) {
            // Cleared before the post, so a second release of the same address posts nothing.
            waiter->pending = nullptr;
            waiter->gate.post();
        }
    }
}

void ReplyGates::openAll() {
    vrv::MutexLock hold(m_waitLock);
    for (auto& [thread, waiter] : m_waiters) waiter->gate.post();
}

void ReplyGates::cancel(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    m_cancelledCookies.insert(cookie);
}

void ReplyGates::uncancel(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    m_cancelledCookies.erase(cookie);
}

bool ReplyGates::isCancelled(uint32_t cookie) {
    vrv::MutexLock hold(m_waitLock);
    return m_cancelledCookies.count(cookie) != 0;
}
