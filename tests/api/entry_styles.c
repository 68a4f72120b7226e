/* SPDX-License-Identifier: MIT */
/*
 * One plugin, written in either of the two ways C authors write entry
 * points: with the void pointers of the entry point type, or (ENTRY_RECORDS)
 * with the record types themselves, as plugins written before the header
 * existed do. Both must build against the header and export C names.
 */
#include <vurevevuvo/plugin.h>

#ifdef ENTRY_RECORDS
int32_t Load(PlugInLoadIn* in, PlugInLoadOut* out) {
#else
int32_t Load(void* inRecord, void* outRecord) {
    PlugInLoadIn* in = (PlugInLoadIn*)inRecord;
    PlugInLoadOut* out = (PlugInLoadOut*)outRecord;
#endif
    out->id = in->version == PE_LOAD_IN_VERSION ? ENTRY_STYLE_ID : 0;
    return 0;
}

#ifdef ENTRY_RECORDS
int32_t Write(PlugInWriteIn* in, PlugInWriteOut* out) {
#else
int32_t Write(void* inRecord, void* outRecord) {
    PlugInWriteIn* in = (PlugInWriteIn*)inRecord;
    PlugInWriteOut* out = (PlugInWriteOut*)outRecord;
#endif
    (void)out;
    return (int32_t)in->size;
}
