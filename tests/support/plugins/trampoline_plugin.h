/* SPDX-License-Identifier: MIT */
/*
 * A plugin whose every entry point hands its records to a handler that the
 * test installs before the core loads it. The test opens the library itself
 * first, so the plugin's state, and the library, outlive every core start and
 * stop in the process; or, for a copy whose library the core alone maps, the
 * copy asks at each Load for its handler through trampoline_attach, which a
 * test executable exports. Without a handler the plugin accepts its load
 * under the ID TRAMPOLINE_BASE_ID + index and does nothing else.
 *
 * Builds: TRAMPOLINE_ONLY_LOAD (only "Load"), TRAMPOLINE_NO_SEEK (all but
 * "Seek"), TRAMPOLINE_NO_LOAD (all but "Load").
 */
#ifndef RELIABILITY_TRAMPOLINE_PLUGIN_H
#define RELIABILITY_TRAMPOLINE_PLUGIN_H

#include <vurevevuvo/plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRAMPOLINE_BASE_ID 0x1000u

typedef struct TrampolinePlugin TrampolinePlugin;
typedef int32_t (*TrampolineHandler)(TrampolinePlugin* self, PlugInEntry entry, void* in, void* out);

struct TrampolinePlugin {
    uint32_t index;            /* which build: fixed when it is built */
    PlugInEventCallback send;  /* FlatPluginEvent, from the latest Load */
    TrampolineHandler handler; /* the test's; null: the default above */
    void* context;             /* the test's */
};

/* The plugin's one state record; exported under this name. */
typedef TrampolinePlugin* (*TrampolineStateFn)(void);
TrampolinePlugin* trampoline_state(void);

/* Sets the handler of the copy loaded from `path`, if the test has one. */
typedef void (*TrampolineAttachFn)(TrampolinePlugin* self, const char* path);

#ifdef __cplusplus
}
#endif

#endif
