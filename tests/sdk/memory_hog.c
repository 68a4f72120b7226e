/* SPDX-License-Identifier: MIT */
/*
 * Test plugin: allocates more than the service's memory limit in Open and
 * frees it again after VRV_MEMORY_HOG_MS milliseconds (default 2000) on a
 * thread of its own, so that the service throttles video for a while. The
 * block is never touched, so it costs address space, not memory.
 */
/* clock_gettime, nanosleep */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <vurevevuvo/plugin.h>

#define HOG_BYTES (200u * 1024u * 1024u)

static void* g_block;
static pthread_t g_thread;
static int g_started;

static void* free_later(void* unused) {
    (void)unused;
    const char* text = getenv("VRV_MEMORY_HOG_MS");
    long ms = text ? strtol(text, NULL, 10) : 2000;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    free(g_block);
    g_block = NULL;
    return NULL;
}

__attribute__((visibility("default"))) int32_t Load(void* in, void* out) {
    (void)in;
    ((PlugInLoadOut*)out)->id = 0x7E570100u;
    return 0;
}

__attribute__((visibility("default"))) int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    g_block = malloc(HOG_BYTES);
    if (!g_block) return -1;
    g_started = pthread_create(&g_thread, NULL, free_later, NULL) == 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    if (g_started) pthread_join(g_thread, NULL);
    g_started = 0;
    free(g_block);
    g_block = NULL;
    return 0;
}
