#include "payload_registry.h"

#include <cstdlib>
#include <set>

void PayloadRegistry::hold(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return;
    vrv::MutexLock lock(m_lock);
    m_refs.emplace(buffer, holder);
}

bool PayloadRegistry::release(void* buffer, uint32_t holder) {
    if (buffer == nullptr) return false;
    vrv::MutexLock lock(m_lock);
    auto [first, last] = m_refs.equal_range(buffer);
    bool removed = false;
    bool others = false;
    for (auto it = first; it != last;) {
        if (it->second == holder) {
            it = m_refs.erase(it);
            removed = true;
        } else {
            others = true;
            ++it;
        }
    }
    return removed && !others;
}

void PayloadRegistry::freeAll() {
    std::multimap<void*, uint32_t> refs;
    {
        vrv::MutexLock lock(m_lock);
        refs.swap(m_refs);
    }
    void* last = nullptr;
    for (const auto& [buffer, holder] : refs) {
        if (buffer != last) std::free(buffer);
        last = buffer;
    }
}
