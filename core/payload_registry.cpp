/*
 * Keeps, under one lock, the list of holders for each buffer. hold adds an ID and release removes
 * that ID however often it was added; the entry leaves the map with its last holder. Emptied map
 * nodes go to a bounded spare list that hold draws on before it allocates.
 */
#include "payload_registry.h"

#include <algorithm>
#include <cstdlib>

void PayloadRegistry::hold(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return;
    vrv::MutexLock lock(m_lock);
    auto it = m_refs.find(buffer);
    if (it == m_refs.end()) {
        if (!m_spare.empty()) {
            Map::node_type entry = std::move(m_spare.back());
            m_spare.pop_back();
            // The key can be changed only while the node is outside the map; its holder list was
            // already empty when release extracted it.
            entry.key() = buffer;
            it = m_refs.insert(std::move(entry)).position;
        } else {
            it = m_refs.try_emplace(buffer).first;
        }
    }
    it->second.push_back(holder);
}

bool PayloadRegistry::release(void* buffer, uint32_t holder) {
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
    if (m_spare.size() < kSpareEntries) m_spare.push_back(std::move(entry));
    return true;
}

void PayloadRegistry::freeAll() {
    Map refs;
    {
        vrv::MutexLock lock(m_lock);
        refs.swap(m_refs);
        m_spare.clear();
    }
    // Each buffer is one key, so each is freed once.
    for (const auto& [buffer, holders] : refs) std::free(buffer);
}
