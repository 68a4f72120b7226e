/* SPDX-License-Identifier: MIT */
/* A plugin that logs as the guide says, with PE_LOG, from Load. */
#include <vurevevuvo/plugin.h>

int32_t Load(void* inRecord, void* outRecord) {
    (void)inRecord;
    ((PlugInLoadOut*)outRecord)->id = 0x7100u;
    PE_LOG(LOG_NOTICE, "pe_log_plugin: loaded");
    return 0;
}
