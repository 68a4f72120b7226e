/*
 * A plugin whose Read never returns: it sleeps in its own code for the life
 * of the process. Its library must stay mapped after the core stops, or the
 * sleeping thread would return into unmapped memory.
 */
#include <vurevevuvo/plugin.h>

#include <unistd.h>

int32_t Load(void* in, void* out) {
    (void)in;
    PlugInLoadOut* load = (PlugInLoadOut*)out;
    load->id = 0x5700;
    load->acceptsRead = 1;
    load->services[0] = 0xFFFFFFFFu;
    return 0;
}

int32_t Read(void* in, void* out) {
    (void)in;
    (void)out;
    for (;;) pause();
    return 0;
}
