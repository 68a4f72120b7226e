// SPDX-License-Identifier: MIT
// A plugin as a C++ author writes it before reading the guide: the entry
// points defined without <vurevevuvo/plugin.h> and without extern "C", so
// the library exports them under their C++ names only.
#include <cstdint>

struct PlugInLoadIn;
struct PlugInLoadOut;

__attribute__((visibility("default"))) int32_t Load(PlugInLoadIn*, PlugInLoadOut*) { return 0; }
__attribute__((visibility("default"))) int32_t Unload(void*, void*) { return 0; }
