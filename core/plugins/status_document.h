/* SPDX-License-Identifier: MIT */
// The status document: once per start, after the open pass, the plugins learn
// which modules are present, their IDs, their Open results and how long Load
// and Open took.
#pragma once

#include <tinyxml.h>

#include <string>
#include <vector>

#include "plugin_info.h"

// The document for the core (whose executable is `exeName`) and `plugins`,
// in list order.
TiXmlDocument statusDocument(const std::string& exeName, const std::vector<_PlugInInfo>& plugins);
