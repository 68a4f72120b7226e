#include "hold_registry.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "reply_gates.h"

HoldRegistry::HoldRegistry() {
    // Room for every spare entry from the start, so keeping one never
    // allocates.
    vrv::MutexLock lock(m_lock);
    m_spare.reserve(kSpareEntries);
}

bool HoldRegistry::enter(void* buffer, uint32_t holder, size_t room) {
    if (buffer == nullptr) return true;
    vrv::MutexLock lock(m_lock);
    // Allocation failures come back as false: this runs on a sender's
    // thread, which must never see an exception.
    Map::iterator it = m_refs.end();
    try {
        if (!m_spare.empty()) {
            Map::node_type entry = std::move(m_spare.back());
            m_spare.pop_back();
            entry.key() = buffer;
            entry.mapped().clear();
            it = m_refs.insert(std::move(entry)).position;
        } else {
            it = m_refs.try_emplace(buffer).first;
        }
        it->second.reserve(room + 1);
    } catch (const std::bad_alloc&) {
        if (it != m_refs.end()) m_refs.erase(it);
        return false;
    }
    it->second.push_back(holder);  // within the room just reserved
    return true;
}

bool HoldRegistry::hold(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return true;
    vrv::MutexLock lock(m_lock);
    try {
        m_refs[buffer].push_back(holder);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool HoldRegistry::release(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return false;
    vrv::MutexLock lock(m_lock);
    // Invariant 2: the hold of the call under way ends too. The buffer
    // still has the core's pair then, so this alone never frees.
    uint64_t word = m_callWord.load(std::memory_order_seq_cst);
    if ((word & kInCall) != 0 && static_cast<uint32_t>(word) == holder &&
        m_callBuffer.load(std::memory_order_acquire) == buffer)
        m_callWord.compare_exchange_strong(word, word | kReleased, std::memory_order_seq_cst);
    auto it = m_refs.find(buffer);
    if (it == m_refs.end()) return false;
    Holders& holders = it->second;
    const size_t before = holders.size();
    holders.erase(std::remove(holders.begin(), holders.end(), holder), holders.end());
    if (holders.size() == before) return false;
    if (!holders.empty()) return false;
    Map::node_type entry = m_refs.extract(it);
    if (m_spare.size() < kSpareEntries) {
        // Kept only when it costs no allocation now; otherwise the entry goes.
        if (m_spare.capacity() > m_spare.size()) m_spare.push_back(std::move(entry));
    }
    return true;
}

void HoldRegistry::beginCall(void* buffer, uint32_t holder) {
    // The buffer is in place before the word names the call.
    m_callBuffer.store(buffer, std::memory_order_relaxed);
    ++m_calls;
    m_callWord.store((m_calls << kCountShift) | kInCall | holder, std::memory_order_seq_cst);
}

void HoldRegistry::endCall(bool kept) {
    void* const buffer = m_callBuffer.load(std::memory_order_relaxed);
    if (!kept || buffer == nullptr) {
        m_callWord.store(0, std::memory_order_seq_cst);
        return;
    }
    // Invariant 4.
    vrv::MutexLock lock(m_lock);
    const uint64_t word = m_callWord.exchange(0, std::memory_order_seq_cst);
    if ((word & kReleased) != 0) return;
    auto it = m_refs.find(buffer);
    // Invariant 1 keeps the entry; invariant 5 keeps this from allocating.
    if (it == m_refs.end()) return;
    try {
        it->second.push_back(static_cast<uint32_t>(word));
    } catch (const std::bad_alloc&) {
        // Not reached with the room reserved; should it be, the receiver's
        // keep is lost and the buffer is freed at the core's release.
    }
}

size_t HoldRegistry::size() const {
    vrv::MutexLock lock(m_lock);
    return m_refs.size();
}

void HoldRegistry::freeAll(void* spare) {
    Map refs;
    {
        vrv::MutexLock lock(m_lock);
        refs.swap(m_refs);
        m_spare.clear();
    }
    // Each buffer is one key, so each is freed once.
    for (const auto& [buffer, holders] : refs)
        if (buffer != spare) std::free(buffer);
    // A stopped core keeps no recycled copies either.
    m_copies.drain();
}

bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder) {
    if (!holds.release(data, holder)) return false;
    // Open the gate before the address can be handed out again.
    gates.releaseWaiter(data);
    holds.copies().give(data);
    return true;
}
