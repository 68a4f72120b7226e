/* SPDX-License-Identifier: MIT */
/*
 * A plugin built out of tree against the installed SDK only, as strict C11.
 * It records the data of every IOCTL request 2 (the service's status and
 * settings documents come that way) in sample-<ID>.out in the service's
 * working directory, the executable's directory. Its entry points carry no
 * export mark of their own: the header's declarations export them.
 */
#include <stdio.h>

#include <vurevevuvo/plugin.h>

#ifndef SAMPLE_PLUGIN_ID
#define SAMPLE_PLUGIN_ID 0x7E570001u
#endif

/* Not an entry point: stays hidden. */
int sample_helper(void);
int sample_helper(void) { return PE_SDK_VERSION_MAJOR; }

int32_t Load(void* in, void* out) {
    (void)in;
    PlugInLoadOut* load = out;
    load->id = SAMPLE_PLUGIN_ID;
    load->services[6] = PE_WRITE_MASK(PE_TEXT_CLASS);
    PE_LOG(LOG_INFO, "sample %08x: loaded, SDK %s", SAMPLE_PLUGIN_ID, PE_SDK_VERSION_STRING);
    return sample_helper() > 0 ? 0 : 1;
}

int32_t IOCTL(void* in, void* out) {
    const PlugInIoctlIn* ioctl = in;
    (void)out;
    if (ioctl->request != PE_IOCTL_TARGETED || !ioctl->block.data) return 0;
    char name[64];
    snprintf(name, sizeof name, "sample-%08x.out", SAMPLE_PLUGIN_ID);
    FILE* file = fopen(name, "a");
    if (!file) return 0;
    fwrite(ioctl->block.data, 1, ioctl->block.length, file);
    fputc('\n', file);
    fclose(file);
    return 0;
}
