#include "hold_registry.h"

#include <vurevevuvo/plugin.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "reply_gates.h"
#include "trace.h"

HoldRegistry::HoldRegistry() {
    // Room for every spare entry from the start, so keeping one never
    // allocates.
    vrv::MutexLock lock(m_lock);
    m_spare.reserve(kSpareEntries);
}

HoldRegistry::Map::iterator HoldRegistry::newEntry(void* buffer, size_t room) {
    // Allocation failures come back as end(): no exception may reach the
    // thread that calls the plugins.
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
        it->second.reserve(room);
    } catch (const std::bad_alloc&) {
        if (it != m_refs.end()) m_refs.erase(it);
        return m_refs.end();
    }
    return it;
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
    // Invariant 2: the hold of the call under way ends too. Its pass has not
    // ended then, so this alone never frees.
    uint64_t word = m_callWord.load(std::memory_order_acquire);
    if ((word & kInCall) != 0 && static_cast<uint32_t>(word) == holder &&
        m_callBuffer.load(std::memory_order_acquire) == buffer)
        m_callWord.compare_exchange_strong(word, word | kReleased, std::memory_order_acq_rel);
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
    // The buffer is in place before the word names the call. A release
    // store is enough (invariant 3): a release by the receiver follows the
    // call, which comes after this store on this thread, and reaches the
    // releasing thread only along the plugin's own hand-over of the buffer.
    m_callBuffer.store(buffer, std::memory_order_relaxed);
    ++m_calls;
    m_callWord.store((m_calls << kCountShift) | kInCall | holder, std::memory_order_release);
}

void HoldRegistry::endCall(bool kept, size_t room) {
    void* const buffer = m_callBuffer.load(std::memory_order_relaxed);
    if (!kept || buffer == nullptr) {
        // Not kept: a mark made after this is never read (invariant 4).
        m_callWord.store(0, std::memory_order_release);
        return;
    }
    bool lost = false;
    {
        // Invariant 4.
        vrv::MutexLock lock(m_lock);
        const uint64_t word = m_callWord.exchange(0, std::memory_order_acq_rel);
        if ((word & kReleased) != 0) return;
        if (m_lost.load(std::memory_order_relaxed) == buffer) return;
        Map::iterator it = m_refs.end();
        if (m_entered.load(std::memory_order_relaxed) == buffer) {
            it = m_refs.find(buffer);  // kept by invariant 1
        } else {
            // The first keep of the pass: the core's pair joins it, room
            // for one pair per receiver besides.
            it = newEntry(buffer, room + 1);
            if (it != m_refs.end()) {
                it->second.push_back(PE_CORE_ID);
                m_entered.store(buffer, std::memory_order_relaxed);
            }
        }
        if (it != m_refs.end() && it->second.size() < it->second.capacity()) {
            it->second.push_back(static_cast<uint32_t>(word));
        } else {
            // Invariant 5: the keep cannot be recorded, so the buffer stays.
            lost = true;
            m_lost.store(buffer, std::memory_order_relaxed);
            m_unrecorded.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (lost)
        vrv::warnFromAnyThread(
            "no memory to record that a plugin keeps an event's data: the buffer is never freed (%llu so "
            "far)",
            static_cast<unsigned long long>(unrecorded()));
}

bool HoldRegistry::endPass(void* buffer) {
    if (buffer == nullptr) return false;
    if (m_lost.load(std::memory_order_relaxed) == buffer) {
        m_lost.store(nullptr, std::memory_order_relaxed);
        // Its entry, if any, goes; the buffer stays with its keeper.
        vrv::MutexLock lock(m_lock);
        if (m_entered.exchange(nullptr, std::memory_order_relaxed) == buffer) m_refs.erase(buffer);
        return false;
    }
    // Invariant 6.
    if (m_entered.load(std::memory_order_relaxed) != buffer) return true;
    m_entered.store(nullptr, std::memory_order_relaxed);
    return release(buffer, PE_CORE_ID);
}

void HoldRegistry::cutPass(void* buffer) {
    if (buffer == nullptr) return;
    if (m_lost.exchange(nullptr, std::memory_order_relaxed) == buffer) return;
    // An entry with the core's pair is freed by freeAll already.
    if (m_entered.exchange(nullptr, std::memory_order_relaxed) == buffer) return;
    if (!hold(buffer, PE_CORE_ID)) m_unrecorded.fetch_add(1, std::memory_order_relaxed);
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
        m_entered.store(nullptr, std::memory_order_relaxed);
        m_lost.store(nullptr, std::memory_order_relaxed);
    }
    // Each buffer is one key, so each is freed once.
    for (const auto& [buffer, holders] : refs)
        if (buffer != spare) std::free(buffer);
    // A stopped core keeps no recycled copies either.
    m_copies.drain();
}

void freeCopy(HoldRegistry& holds, ReplyGates& gates, void* data) {
    if (data == nullptr) return;
    // Open the gate before the address can be handed out again.
    gates.releaseWaiter(data);
    holds.copies().give(data);
}

bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder) {
    if (!holds.release(data, holder)) return false;
    freeCopy(holds, gates, data);
    return true;
}

void endPassHold(HoldRegistry& holds, ReplyGates& gates, void* data) {
    if (holds.endPass(data)) freeCopy(holds, gates, data);
}
