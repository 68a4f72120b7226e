// SPDX-License-Identifier: MIT
#include "plugin_info.h"

#include <wx/dynlib.h>

// Defaulted here, not in the header, because destroying the unique_ptr member needs the complete
// wxDynamicLibrary type.
_PlugInInfo::_PlugInInfo() = default;
_PlugInInfo::~_PlugInInfo() = default;
_PlugInInfo::_PlugInInfo(_PlugInInfo&&) noexcept = default;
_PlugInInfo& _PlugInInfo::operator=(_PlugInInfo&&) noexcept = default;

// Strictly greater, as std::sort in beginClose needs; equal plugins may end up in either order.
bool compare_watchdogServices(const _PlugInInfo& a, const _PlugInInfo& b) {
    return a.loadInfo.watchdogServices > b.loadInfo.watchdogServices;
}

const char* entryPointName(PlugInEntry entry) {
#define VRV_ENTRY_NAME(INDEX, Name, Records) #Name,
    // Expands the same list as kEntrySlots, so one index pairs a name with its slot.
    static constexpr const char* kNames[PLUGIN_ENTRY_COUNT] = {PE_ENTRY_POINTS(VRV_ENTRY_NAME)};
#undef VRV_ENTRY_NAME
    return entry >= 0 && entry < PLUGIN_ENTRY_COUNT ? kNames[entry] : "unknown entry point";
}
