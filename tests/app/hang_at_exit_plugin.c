/* SPDX-License-Identifier: MIT */
/*
 * Test plugin: its library destructor never returns, as that of a plugin
 * whose static object joins a thread that waits for ever. The service keeps
 * plugin libraries mapped until the process ends, so the destructor runs in
 * the exit. Before it blocks it appends "destructor" to "<this file>.out".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <vurevevuvo/plugin.h>

__attribute__((visibility("default"))) int32_t Load(void* in, void* out) {
    (void)in;
    ((PlugInLoadOut*)out)->id = 0x7E570300u;
    return 0;
}

__attribute__((destructor)) static void never_returns(void) {
    Dl_info info;
    if (dladdr((void*)&never_returns, &info) && info.dli_fname) {
        char path[4096];
        snprintf(path, sizeof path, "%s.out", info.dli_fname);
        FILE* out = fopen(path, "a");
        if (out) {
            fputs("destructor\n", out);
            fclose(out);
        }
    }
    for (;;) pause();
}
