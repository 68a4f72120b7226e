/* SPDX-License-Identifier: MIT */
/*
 * A plugin whose Read never returns: it says that it has started, then
 * sleeps in its own code for the life of the process. Its library must stay
 * mapped after the core stops, or the sleeping thread would wake up in
 * unmapped memory.
 */
#include <vurevevuvo/plugin.h>

#include <string.h>
#include <unistd.h>

#define STUCK_READER_ID 0x5700u

static PlugInEventCallback g_send;

int32_t Load(void* in, void* out) {
    g_send = ((PlugInLoadIn*)in)->eventCallback;
    PlugInLoadOut* load = (PlugInLoadOut*)out;
    load->id = STUCK_READER_ID;
    load->acceptsRead = 1;
    load->services[0] = 0xFFFFFFFFu;
    return 0;
}

int32_t Read(void* in, void* out) {
    (void)in;
    (void)out;
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = STUCK_READER_ID;
    event.flags = PE_SELECT_2;
    event.eventClass = 0x2;
    PlugInEventResult result = {sizeof result, 1, 0};
    g_send(&event, &result);
    for (;;) pause();
    return 0;
}
