// SPDX-License-Identifier: MIT
// The entry points of a C++ plugin as the guide writes them: void pointers,
// cast to the records inside. The header's declarations give them C names.
#include <vurevevuvo/plugin.h>

int32_t Load(void* inRecord, void* outRecord) {
    auto* in = static_cast<PlugInLoadIn*>(inRecord);
    auto* out = static_cast<PlugInLoadOut*>(outRecord);
    out->id = in->version == PE_LOAD_IN_VERSION ? ENTRY_STYLE_ID : 0;
    return 0;
}

int32_t Write(void* inRecord, void*) {
    return static_cast<int32_t>(static_cast<PlugInWriteIn*>(inRecord)->size);
}
