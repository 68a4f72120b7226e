/* SPDX-License-Identifier: MIT */
/* Built once per build with TRAMPOLINE_INDEX set; see trampoline_plugin.h. */
#define _GNU_SOURCE
#include "trampoline_plugin.h"

#include <dlfcn.h>
#include <string.h>

#ifndef TRAMPOLINE_INDEX
#error "TRAMPOLINE_INDEX must be defined"
#endif

/* Forwards each entry point call to the handler held in one static state record, which a test
   reaches through trampoline_state. Load may first fetch a handler, then stores the event callback
   and only then dispatches, so a handler can already send while Load runs. */
static TrampolinePlugin g_self = {TRAMPOLINE_INDEX, 0, 0, 0};

TrampolinePlugin* trampoline_state(void) { return &g_self; }

static int32_t dispatch(PlugInEntry entry, void* in, void* out) {
    /* Reads the pointer once, so the null check and the call use the same handler even if it is
       replaced meanwhile. */
    TrampolineHandler handler = __atomic_load_n(&g_self.handler, __ATOMIC_ACQUIRE);
    return handler != 0 ? handler(&g_self, entry, in, out) : 0;
}

#ifndef TRAMPOLINE_NO_LOAD
/* A copy the test has not opened itself asks the test process for its
 * handler, by its own path. */
static void attach(void) {
    if (__atomic_load_n(&g_self.handler, __ATOMIC_ACQUIRE) != 0) return;
    TrampolineAttachFn find = (TrampolineAttachFn)dlsym(RTLD_DEFAULT, "trampoline_attach");
    /* The address of this copy's own record makes dladdr name the file of this copy, which tells
       copies of the library apart. */
    Dl_info info;
    if (find != 0 && dladdr(&g_self, &info) != 0 && info.dli_fname != 0) find(&g_self, info.dli_fname);
}

int32_t Load(void* in, void* out) {
    attach();
    __atomic_store_n(&g_self.send, ((PlugInLoadIn*)in)->eventCallback, __ATOMIC_RELEASE);
    /* Still null when attach found no handler: index 3 then reports the ID 0x1003. */
    if (__atomic_load_n(&g_self.handler, __ATOMIC_ACQUIRE) == 0) {
        ((PlugInLoadOut*)out)->id = TRAMPOLINE_BASE_ID + g_self.index;
        return 0;
    }
    return dispatch(PLUGIN_ENTRY_LOAD, in, out);
}
#endif

#ifndef TRAMPOLINE_ONLY_LOAD
int32_t Unload(void* in, void* out) { return dispatch(PLUGIN_ENTRY_UNLOAD, in, out); }
int32_t Open(void* in, void* out) { return dispatch(PLUGIN_ENTRY_OPEN, in, out); }
int32_t Close(void* in, void* out) { return dispatch(PLUGIN_ENTRY_CLOSE, in, out); }
int32_t Read(void* in, void* out) { return dispatch(PLUGIN_ENTRY_READ, in, out); }
int32_t Write(void* in, void* out) { return dispatch(PLUGIN_ENTRY_WRITE, in, out); }
#ifndef TRAMPOLINE_NO_SEEK
int32_t Seek(void* in, void* out) { return dispatch(PLUGIN_ENTRY_SEEK, in, out); }
#endif
int32_t IOCTL(void* in, void* out) { return dispatch(PLUGIN_ENTRY_IOCTL, in, out); }
#endif
