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
    try {
        Map::iterator it;
        if (!m_spare.empty()) {
            Map::node_type entry = std::move(m_spare.back());
            m_spare.pop_back();
            entry.key() = buffer;
            entry.mapped().clear();
            it = m_refs.insert(std::move(entry)).position;
        } else {
            it = m_refs.try_emplace(buffer).first;
        }
        try {
            it->second.reserve(room + 1);
        } catch (const std::bad_alloc&) {
            m_refs.erase(it);
            return false;
        }
        it->second.push_back(holder);
    } catch (const std::bad_alloc&) {
        return false;
    }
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

void HoldRegistry::freeAll() {
    Map refs;
    {
        vrv::MutexLock lock(m_lock);
        refs.swap(m_refs);
        m_spare.clear();
    }
    // Each buffer is one key, so each is freed once.
    for (const auto& [buffer, holders] : refs) std::free(buffer);
}

bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder) {
    if (!holds.release(data, holder)) return false;
    // Open the gate before the address can be handed out again.
    gates.releaseWaiter(data);
    std::free(data);
    return true;
}
