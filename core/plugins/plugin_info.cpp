#include "plugin_info.h"

#include <wx/dynlib.h>

_PlugInInfo::_PlugInInfo() = default;
_PlugInInfo::~_PlugInInfo() = default;
_PlugInInfo::_PlugInInfo(_PlugInInfo&&) noexcept = default;
_PlugInInfo& _PlugInInfo::operator=(_PlugInInfo&&) noexcept = default;

bool compare_watchdogServices(const _PlugInInfo& a, const _PlugInInfo& b) {
    return a.loadInfo.watchdogServices > b.loadInfo.watchdogServices;
}
