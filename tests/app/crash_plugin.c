/* SPDX-License-Identifier: MIT */
/*
 * Test plugin that crashes, hangs or ends the process where its file
 * "<this file>.how" says, or behaves. The file holds the plugin's ID (hex)
 * and one word, read at Load:
 *   ok           behaves: takes every Write
 *   load, open   SIGSEGV in Load, in Open
 *   write        SIGSEGV in its first Write
 *   read         SIGSEGV in its start-up Read
 *   thread       SIGSEGV on a thread of its own, started in Open, once
 *                the first Write has come (the service runs)
 *   abort-open   abort() in Open
 *   exit-write   exit(0) in its first Write
 *   exit-thread  exit(0) on a thread of its own, the same way
 *   hang-load, hang-open, hang-write   the call never returns
 * Each call is noted in "<this file>.out" as it begins ("open", "write"),
 * so that a test can wait for the moment the plugin is inside it. Plugins
 * that are to misbehave in Write send an event of their own from Open.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vurevevuvo/plugin.h>

static char g_how[32] = "ok";
static char g_path[4096];
static unsigned g_id = 0x5000;
static pthread_t g_thread;
static pthread_mutex_t g_writeLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_writeCame = PTHREAD_COND_INITIALIZER;
static int g_writes;
static PlugInEventCallback g_send;

static int is(const char* how) { return strcmp(g_how, how) == 0; }

static void note(const char* what) {
    char path[4200];
    snprintf(path, sizeof path, "%s.out", g_path);
    FILE* out = fopen(path, "a");
    if (!out) return;
    fprintf(out, "%s\n", what);
    fclose(out);
}

static void crash(void) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
}

static void hang(void) {
    for (;;) pause();
}

static void* own_thread(void* unused) {
    (void)unused;
    pthread_mutex_lock(&g_writeLock);
    while (g_writes == 0) pthread_cond_wait(&g_writeCame, &g_writeLock);
    pthread_mutex_unlock(&g_writeLock);
    note("thread");
    if (is("thread")) crash();
    exit(0);
}

int32_t Load(void* in, void* out) {
    Dl_info info;
    if (dladdr((void*)&Load, &info) && info.dli_fname) snprintf(g_path, sizeof g_path, "%s", info.dli_fname);
    char how[4200];
    snprintf(how, sizeof how, "%s.how", g_path);
    FILE* file = fopen(how, "r");
    if (file) {
        if (fscanf(file, "%x %31s", &g_id, g_how) != 2) strcpy(g_how, "ok");
        fclose(file);
    }
    note("load");
    if (is("load")) crash();
    if (is("hang-load")) hang();
    g_send = ((PlugInLoadIn*)in)->eventCallback;
    PlugInLoadOut* load = (PlugInLoadOut*)out;
    load->id = g_id;
    load->acceptsWrite = 1;
    load->acceptsRead = is("read");
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) load->services[k] = 0xFFFFFFFFu;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    note("open");
    if (is("open")) crash();
    if (is("abort-open")) abort();
    if (is("hang-open")) hang();
    if (is("thread") || is("exit-thread")) pthread_create(&g_thread, NULL, own_thread, NULL);
    if (strstr(g_how, "write") != NULL) {
        /* An event of its own, so that a Write comes. */
        _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
        event.sourceId = g_id;
        event.flags = PE_SELECT_2;
        event.eventClass = 0x10;
        PlugInEventResult result = {sizeof result, 1, 0};
        g_send(&event, &result);
    }
    return 0;
}

int32_t Write(void* in, void* out) {
    (void)in;
    (void)out;
    note("write");
    pthread_mutex_lock(&g_writeLock);
    ++g_writes;
    pthread_cond_broadcast(&g_writeCame);
    pthread_mutex_unlock(&g_writeLock);
    if (is("write")) crash();
    if (is("exit-write")) exit(0);
    if (is("hang-write")) hang();
    return 0;
}

int32_t Read(void* in, void* out) {
    (void)in;
    (void)out;
    note("read");
    if (is("read")) crash();
    return 0;
}
