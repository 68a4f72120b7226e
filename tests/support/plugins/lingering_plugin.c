/* SPDX-License-Identifier: MIT */
/*
 * A plugin with a thread of its own that keeps calling FlatPluginEvent, the
 * way a plugin that records or watches does. Copies of the one build behave
 * by the start of their file name:
 *
 *   error...   Load answers with error 1 (refused)
 *   core...    Load answers with the service's own ID (refused)
 *   linger...  Unload leaves the thread running: it runs until the process
 *              ends
 *   any other  ID 0x4100; Unload ends and joins the thread
 *
 * Two copies with other names report the same ID, so the second is refused
 * as a duplicate. The thread starts in Load (in a constructor for the build
 * without Load, LINGERING_NO_LOAD, which finds FlatPluginEvent by name).
 * Once it has sent 50 events, it creates "<path>.alive" beside the copy, so
 * a test in another process can tell that it ran on after the load pass.
 * The exported `lingering_sends` counts its events.
 */
#define _GNU_SOURCE
#include <vurevevuvo/plugin.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "named_copy.h"

#define LINGERING_ID 0x4100u

unsigned long lingering_sends;

static PlugInEventCallback g_send;
static uint32_t g_id = LINGERING_ID;
static int g_stop;
static int g_running;
static pthread_t g_thread;

static void* chatter(void* unused) {
    (void)unused;
    const struct timespec pause = {0, 1000000};
    while (!__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE)) {
        if (g_send != NULL) {
            _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
            event.sourceId = g_id;
            event.flags = PE_SELECT_2;
            event.eventClass = 0x2;
            PlugInEventResult result = {sizeof result, 1, 0};
            g_send(&event, &result);
        }
        if (__atomic_add_fetch(&lingering_sends, 1, __ATOMIC_ACQ_REL) == 50 && g_path[0] != '\0') {
            char alive[4200];
            snprintf(alive, sizeof alive, "%s.alive", g_path);
            const int fd = open(alive, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static void startChatter(void) {
    findSelf();
    if (pthread_create(&g_thread, NULL, &chatter, NULL) == 0) g_running = 1;
}

#ifdef LINGERING_NO_LOAD

__attribute__((constructor)) static void atMapping(void) {
    g_send = (PlugInEventCallback)dlsym(RTLD_DEFAULT, "FlatPluginEvent");
    startChatter();
}

#else

int32_t Load(void* in, void* out) {
    g_send = ((PlugInLoadIn*)in)->eventCallback;
    startChatter();
    PlugInLoadOut* load = (PlugInLoadOut*)out;
    load->id = named("core") ? PE_CORE_ID : LINGERING_ID;
    if (named("error")) load->error = 1;
    return 0;
}

#endif

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    if (named("linger") || !g_running) return 0;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    pthread_join(g_thread, NULL);
    g_running = 0;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
