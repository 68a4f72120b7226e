/* SPDX-License-Identifier: MIT */
/*
 * One plugin, three roles chosen by the file name (see bench_stats.h):
 *   recv: takes Writes of the bench class (or of another class, when not
 *         matching), counts them and records the latency of each;
 *   resp: takes request Reads, records when each starts, and in ping-pong
 *         mode replies with data from the Read until refused;
 *   keep: takes the ping-pong replies by Write, keeps the buffer and gives it
 *         back from a thread of its own;
 *   idle: takes request Reads and leaves each one blocked, never replying,
 *         until the harness sets `block` to zero (or the plugin closes): the
 *         request Reads that sit on their cookies while other traffic flows.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vurevevuvo/plugin.h>

#include "bench_stats.h"

enum Role { ROLE_RECV, ROLE_RESP, ROLE_KEEP, ROLE_IDLE };

static BenchStats g_stats;
static enum Role g_role = ROLE_RECV;
static int g_matches = 1;
static PlugInEventCallback g_send;

static pthread_mutex_t g_keepLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_keepCond = PTHREAD_COND_INITIALIZER;
static void* g_kept;
static int g_keepStop;
static pthread_t g_keeper;
static int g_keeperRunning;

/* The idle Reads wait on this until `block` is zero or the plugin closes. */
static pthread_mutex_t g_idleLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_idleCond = PTHREAD_COND_INITIALIZER;
static int g_idleClosed;

__attribute__((visibility("default"))) BenchStats* bench_stats(void) { return &g_stats; }

/* Lets the idle Reads return once `block` has been set to zero. */
__attribute__((visibility("default"))) void bench_wake_idle(void) {
    pthread_mutex_lock(&g_idleLock);
    pthread_cond_broadcast(&g_idleCond);
    pthread_mutex_unlock(&g_idleLock);
}

static uint64_t nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void sample(uint64_t sentNs, uint64_t now) {
    if (g_stats.samples == NULL || sentNs == 0) return;
    uint64_t i = atomic_fetch_add(&g_stats.sampled, 1);
    if (i < g_stats.capacity) g_stats.samples[i] = now > sentNs ? now - sentNs : 0;
}

static int parseName(void) {
    Dl_info info;
    if (dladdr((void*)&bench_stats, &info) == 0 || info.dli_fname == NULL) return -1;
    const char* base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    char role[8] = {0};
    unsigned id = 0;
    int match = 0;
    if (sscanf(base, "%7[a-z]-%x-%d.so", role, &id, &match) != 3) return -1;
    if (strcmp(role, "recv") == 0)
        g_role = ROLE_RECV;
    else if (strcmp(role, "resp") == 0)
        g_role = ROLE_RESP;
    else if (strcmp(role, "keep") == 0)
        g_role = ROLE_KEEP;
    else if (strcmp(role, "idle") == 0)
        g_role = ROLE_IDLE;
    else
        return -1;
    g_stats.id = id;
    g_matches = match;
    return 0;
}

static void release(void* data) {
    _PlugInEvent event;
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.sourceId = g_stats.id;
    event.flags = PE_RELEASE;
    event.data = data;
    PlugInEventResult result = {sizeof result, 1, 0};
    g_send(&event, &result);
}

static void* keeperLoop(void* unused) {
    (void)unused;
    pthread_mutex_lock(&g_keepLock);
    for (;;) {
        while (g_kept == NULL && !g_keepStop) pthread_cond_wait(&g_keepCond, &g_keepLock);
        if (g_kept == NULL && g_keepStop) break;
        void* data = g_kept;
        g_kept = NULL;
        pthread_mutex_unlock(&g_keepLock);
        release(data);
        pthread_mutex_lock(&g_keepLock);
    }
    pthread_mutex_unlock(&g_keepLock);
    return NULL;
}

__attribute__((visibility("default"))) int32_t Load(void* vin, void* vout) {
    PlugInLoadIn* in = (PlugInLoadIn*)vin;
    PlugInLoadOut* out = (PlugInLoadOut*)vout;
    if (parseName() != 0) {
        out->error = 1;
        return 1;
    }
    g_send = in->eventCallback;
    out->id = g_stats.id;
    switch (g_role) {
        case ROLE_RECV:
            out->services[1] = g_matches ? BENCH_CLASS : BENCH_OTHER_CLASS;
            out->acceptsWrite = 1;
            break;
        case ROLE_RESP:
        case ROLE_IDLE:
            out->services[1] = g_matches ? BENCH_CLASS : BENCH_OTHER_CLASS;
            out->acceptsRead = 1;
            break;
        case ROLE_KEEP:
            out->services[1] = BENCH_REPLY_CLASS;
            out->acceptsWrite = 1;
            break;
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

__attribute__((visibility("default"))) int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    if (g_role == ROLE_IDLE) {
        pthread_mutex_lock(&g_idleLock);
        g_idleClosed = 0;
        pthread_mutex_unlock(&g_idleLock);
    }
    if (g_role == ROLE_KEEP) {
        g_keepStop = 0;
        g_keeperRunning = pthread_create(&g_keeper, NULL, keeperLoop, NULL) == 0;
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    if (g_role == ROLE_IDLE) {
        pthread_mutex_lock(&g_idleLock);
        g_idleClosed = 1;
        pthread_cond_broadcast(&g_idleCond);
        pthread_mutex_unlock(&g_idleLock);
    }
    if (g_keeperRunning) {
        pthread_mutex_lock(&g_keepLock);
        g_keepStop = 1;
        pthread_cond_signal(&g_keepCond);
        pthread_mutex_unlock(&g_keepLock);
        pthread_join(g_keeper, NULL);
        g_keeperRunning = 0;
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t Write(void* vin, void* vout) {
    const uint64_t now = nowNs();
    PlugInWriteIn* in = (PlugInWriteIn*)vin;
    PlugInWriteOut* out = (PlugInWriteOut*)vout;
    uint64_t sent;
    memcpy(&sent, in->body, sizeof sent);
    sample(sent, now);
    while (atomic_load(&g_stats.block)) sched_yield();
    atomic_fetch_add(&g_stats.writes, 1);
    if (g_role == ROLE_KEEP && in->data != NULL) {
        out->keepData = 1;
        pthread_mutex_lock(&g_keepLock);
        g_kept = in->data;
        pthread_cond_signal(&g_keepCond);
        pthread_mutex_unlock(&g_keepLock);
    }
    return 0;
}

static void pingpong(uint32_t cookie) {
    unsigned char payload[64] = {0};
    _PlugInEvent event;
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.sourceId = g_stats.id;
    event.replyCookie = cookie;
    event.flags = BENCH_SELECT;
    event.eventClass = BENCH_REPLY_CLASS;
    event.data = payload;
    event.length = sizeof payload;
    for (;;) {
        PlugInEventResult result = {sizeof result, 1, 0};
        g_send(&event, &result);
        if (result.status != PE_OK) break;
        atomic_fetch_add(&g_stats.replies, 1);
    }
}

__attribute__((visibility("default"))) int32_t Read(void* vin, void* vout) {
    const uint64_t now = nowNs();
    (void)vout;
    PlugInReadIn* in = (PlugInReadIn*)vin;
    if (in->data == NULL || in->length < sizeof(uint64_t)) return 0; /* the start-up Read */
    uint64_t sent;
    memcpy(&sent, in->data, sizeof sent);
    sample(sent, now);
    atomic_fetch_add(&g_stats.reads, 1);
    if (g_role == ROLE_IDLE) {
        pthread_mutex_lock(&g_idleLock);
        while (atomic_load(&g_stats.block) && !g_idleClosed) pthread_cond_wait(&g_idleCond, &g_idleLock);
        pthread_mutex_unlock(&g_idleLock);
        atomic_fetch_add(&g_stats.replies, 1); /* counts the idle Reads that ended */
        return 0;
    }
    if (in->replyCookie != 0 && atomic_load(&g_stats.pingpong)) pingpong(in->replyCookie);
    return 0;
}
