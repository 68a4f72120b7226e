// SPDX-License-Identifier: MIT
#include "hold_registry.h"

#include <vurevevuvo/plugin.h>

#include <algorithm>
#include <cassert>
#include <new>

#include "trace.h"

bool HoldRegistry::removePairs(void* buffer, uint32_t holder) {
    auto it = m_refs.find(buffer);
    if (it == m_refs.end()) return false;
    Holders& holders = it->second;
    const size_t before = holders.size();
    holders.erase(std::remove(holders.begin(), holders.end(), holder), holders.end());
    if (holders.size() == before || !holders.empty()) return false;
    m_refs.erase(it);
    return true;
}

bool HoldRegistry::release(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return false;
    {
        vrv::MutexLock lock(m_lock);
        if (!removePairs(buffer, holder)) {
            // No pair: it may be the hold of the call under way, whose keep
            // must then leave none. Its pass has not ended, so this alone
            // never puts the buffer back.
            const uint64_t call = m_calling.load(std::memory_order_acquire);
            if (buffer == m_pass && call >> 32 == holder) m_releasedCall = call;
            return false;
        }
    }
    m_copies.put(buffer);
    return true;
}

void HoldRegistry::beginCall(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return;
    if (m_opened != buffer) {
        vrv::MutexLock lock(m_lock);
        m_pass = buffer;
        // Until this pass's first word is out, a release notes a word that
        // no call has (place 0).
        m_calling.store(0, std::memory_order_relaxed);
        m_releasedCall = 0;
        m_opened = buffer;
        m_calls = 0;
    }
    // Published before the call: a plugin may hand the buffer to a thread
    // that releases it before the call has returned.
    m_calling.store(uint64_t(holder) << 32 | ++m_calls, std::memory_order_release);
}

void HoldRegistry::endCall(void* buffer, bool kept, size_t room) {
    if (!kept || buffer == nullptr || m_lost == buffer) return;
    assert(m_opened == buffer);
    const uint64_t call = m_calling.load(std::memory_order_relaxed);
    const uint32_t holder = static_cast<uint32_t>(call >> 32);
    bool lost = false;
    {
        vrv::MutexLock lock(m_lock);
        if (m_releasedCall == call) return;
        // Allocation failures end here: no exception may reach the thread
        // that calls the plugins.
        try {
            Holders& holders = m_refs[buffer];
            if (m_entered != buffer) {
                // The first keep of the pass: the core's pair joins it, and
                // room for one pair per receiver besides, so that later keeps
                // of this buffer cannot fail.
                assert(holders.empty());
                holders.reserve(room + 1);
                holders.push_back(PE_CORE_ID);
                m_entered = buffer;
            }
            assert(holders.size() < holders.capacity());
            holders.push_back(holder);
        } catch (const std::bad_alloc&) {
            if (m_entered != buffer) m_refs.erase(buffer);
            lost = true;
        }
    }
    if (!lost) return;
    m_lost = buffer;
    const uint64_t unrecorded = m_unrecorded.fetch_add(1, std::memory_order_relaxed) + 1;
    vrv::warnFromAnyThread(
        "no memory to record that a plugin keeps an event's data: the buffer is never freed (%llu so far)",
        static_cast<unsigned long long>(unrecorded));
}

bool HoldRegistry::endPass(void* buffer) {
    if (buffer == nullptr) return false;
    const bool entered = m_entered == buffer;
    m_entered = nullptr;
    m_opened = nullptr;
    if (m_lost == buffer) {
        // Its entry, if any, goes; the buffer stays with its keeper.
        m_lost = nullptr;
        vrv::MutexLock lock(m_lock);
        if (entered) m_refs.erase(buffer);
        return false;
    }
    if (entered) {
        vrv::MutexLock lock(m_lock);
        if (!removePairs(buffer, PE_CORE_ID)) return false;
    }
    m_copies.put(buffer);
    return true;
}

void HoldRegistry::cutPass(void* buffer) {
    if (buffer == nullptr) return;
    const bool entered = m_entered == buffer;
    const bool lost = m_lost == buffer;
    m_entered = nullptr;
    m_lost = nullptr;
    m_opened = nullptr;
    // A lost buffer stays with its keeper; an entry with the core's pair is
    // put back by freeAll already.
    if (lost || entered) return;
    vrv::MutexLock lock(m_lock);
    try {
        m_refs[buffer].push_back(PE_CORE_ID);
    } catch (const std::bad_alloc&) {
        m_unrecorded.fetch_add(1, std::memory_order_relaxed);
    }
}

size_t HoldRegistry::size() const {
    vrv::MutexLock lock(m_lock);
    return m_refs.size();
}

void HoldRegistry::freeAll(void* spare) {
    std::unordered_map<void*, Holders> refs;
    {
        vrv::MutexLock lock(m_lock);
        refs.swap(m_refs);
        m_pass = nullptr;
        m_releasedCall = 0;
    }
    m_entered = nullptr;
    m_opened = nullptr;
    m_lost = nullptr;
    // Each buffer is one key, so each is put back once.
    for (const auto& [buffer, holders] : refs)
        if (buffer != spare) m_copies.put(buffer);
    // A stopped core keeps no recycled copies either.
    m_copies.drain();
}
