/*
 * Holds the gate's closed flag and its count of admitted calls in one atomic word, the top bit and
 * the lower 31 bits, so that no call can slip in between the check and close.
 */
#include "plugin_info.h"

#include <wx/dynlib.h>

bool PluginCallGate::tryEnter() {
    uint32_t state = m_state.load(std::memory_order_relaxed);
    // A failed exchange reloads state, so the closed bit is tested again before each attempt.
    do {
        if ((state & kClosed) != 0) return false;
    } while (!m_state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return true;
}

void PluginCallGate::leave() { m_state.fetch_sub(1, std::memory_order_acq_rel); }

void PluginCallGate::close() { m_state.fetch_or(kClosed, std::memory_order_acq_rel); }

bool PluginCallGate::closed() const { return (m_state.load(std::memory_order_acquire) & kClosed) != 0; }

uint32_t PluginCallGate::busy() const { return m_state.load(std::memory_order_acquire) & ~kClosed; }

// Defaulted here, where wxDynamicLibrary is a complete type, as destroying the unique_ptr needs.
_PlugInInfo::_PlugInInfo() = default;
_PlugInInfo::~_PlugInInfo() = default;
_PlugInInfo::_PlugInInfo(_PlugInInfo&&) noexcept = default;
_PlugInInfo& _PlugInInfo::operator=(_PlugInInfo&&) noexcept = default;

bool compare_watchdogServices(const _PlugInInfo& a, const _PlugInInfo& b) {
    return a.loadInfo.watchdogServices > b.loadInfo.watchdogServices;
}
