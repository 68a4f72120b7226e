/* SPDX-License-Identifier: MIT */
/*
 * A plugin that writes down every call the service makes into it, for the
 * supervision tests. Built several times with different settings:
 *   REC_ID            the ID reported from Load
 *   REC_OPEN_CODE     what Open returns
 *   REC_ACCEPTS_READ  acceptsRead
 *   REC_ACCEPTS_WRITE acceptsWrite
 *   REC_MASKS         the value of all nine services masks
 *
 * Beside its own file "<dir>/<name>.so" it appends to "<name>.log" one entry
 * per call: a header line "<kind> <request> <flags> <class> <source> <length>"
 * (numbers in hexadecimal, except length), the data bytes and a line feed.
 * Kinds: O Open, R Read, W Write, I IOCTL, C the outcome of a command.
 *
 * From Open to Close a thread of its own polls "<name>.cmd" (written by
 * rename, so it is read whole) for one command:
 *   alloc N   malloc N bytes and touch every page
 *   free      free them
 *   video M   send a video event from REC_ID with startMark M
 *   hold      the next Writes wait in the call until "release"
 *   release   lets them go
 *   flood L   sends texts of L bytes from REC_ID until one is refused, then
 *             of 16 bytes until one is refused (at most 100,000 in all);
 *             the outcome is "flood <sent> <status>"
 * and logs the outcome as a C entry whose data is "<command> <status>".
 * A Write of more than 64 KiB of data (a flood's) is logged without its data.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vurevevuvo/plugin.h>

#include "status_not_written.h"

#ifndef REC_ID
#define REC_ID 0x1000u
#endif
#ifndef REC_OPEN_CODE
#define REC_OPEN_CODE 0
#endif
#ifndef REC_ACCEPTS_READ
#define REC_ACCEPTS_READ 1
#endif
#ifndef REC_ACCEPTS_WRITE
#define REC_ACCEPTS_WRITE 1
#endif
#ifndef REC_MASKS
#define REC_MASKS 0xFFFFFFFFu
#endif

static pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
static char g_logPath[4096];
static char g_cmdPath[4096];
static PlugInEventCallback g_send;
static pthread_t g_control;
static int g_stop; /* set by Open and Close, read by the control thread */
static void* g_block;
static pthread_mutex_t g_holdLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_released = PTHREAD_COND_INITIALIZER;
static int g_holding; /* under g_holdLock */

static void setPaths(void) {
    Dl_info info;
    if (dladdr((void*)&setPaths, &info) == 0 || info.dli_fname == NULL) return;
    const char* so = info.dli_fname;
    size_t n = strlen(so);
    if (n > 3 && strcmp(so + n - 3, ".so") == 0) n -= 3;
    snprintf(g_logPath, sizeof g_logPath, "%.*s.log", (int)n, so);
    snprintf(g_cmdPath, sizeof g_cmdPath, "%.*s.cmd", (int)n, so);
}

static void record(char kind, uint32_t request, uint32_t flags, uint32_t eventClass, uint32_t source,
                   const void* data, uint32_t length) {
    char head[128];
    int h = snprintf(head, sizeof head, "%c %x %x %x %x %u\n", kind, request, flags, eventClass, source,
                     data ? length : 0u);
    size_t total = (size_t)h + (data ? length : 0u) + 1;
    char* entry = malloc(total);
    if (entry == NULL) return;
    memcpy(entry, head, (size_t)h);
    if (data && length) memcpy(entry + h, data, length);
    entry[total - 1] = '\n';
    pthread_mutex_lock(&g_logLock);
    int fd = open(g_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, entry, total);
        (void)ignored;
        close(fd);
    }
    pthread_mutex_unlock(&g_logLock);
    free(entry);
}

static void recordText(const char* text) { record('C', 0, 0, 0, REC_ID, text, (uint32_t)strlen(text)); }

/* An event from REC_ID; returns its status. */
static int32_t sendEvent(uint32_t flags, uint32_t eventClass, void* data, uint32_t length, int startMark) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = REC_ID;
    event.flags = flags;
    event.eventClass = eventClass;
    event.data = data;
    event.length = length;
    event.startMark = (uint8_t)startMark;
    PlugInEventResult result = {sizeof result, 1, STATUS_NOT_WRITTEN};
    g_send(&event, &result);
    return result.status;
}

static void runCommand(const char* command) {
    char out[160];
    unsigned long n = 0;
    int mark = 0;
    if (sscanf(command, "alloc %lu", &n) == 1) {
        free(g_block);
        g_block = malloc(n);
        if (g_block) memset(g_block, 0x5a, n);
        snprintf(out, sizeof out, "alloc %s", g_block ? "ok" : "failed");
    } else if (strncmp(command, "free", 4) == 0) {
        free(g_block);
        g_block = NULL;
        snprintf(out, sizeof out, "free ok");
    } else if (sscanf(command, "video %d", &mark) == 1) {
        snprintf(out, sizeof out, "video %d", (int)sendEvent(PE_SELECT_1, PE_VIDEO_CLASS, NULL, 0, mark));
    } else if (strncmp(command, "hold", 4) == 0 || strncmp(command, "release", 7) == 0) {
        pthread_mutex_lock(&g_holdLock);
        g_holding = command[0] == 'h';
        pthread_cond_broadcast(&g_released);
        pthread_mutex_unlock(&g_holdLock);
        snprintf(out, sizeof out, "%s ok", g_holding ? "hold" : "release");
    } else if (sscanf(command, "flood %lu", &n) == 1) {
        char* text = malloc(n ? n : 1);
        unsigned long sent = 0;
        int32_t status = PE_NO_MEMORY;
        if (text != NULL) {
            memset(text, 'f', n);
            /* Texts of L bytes until one is refused, then of 16 bytes until
             * not even those fit. */
            for (int round = 0; round < 2; ++round) {
                const uint32_t length = round == 0 || n < 16 ? (uint32_t)n : 16u;
                for (status = PE_OK; status == PE_OK && sent < 100000; ++sent)
                    status = sendEvent(PE_SELECT_7, PE_TEXT_CLASS, text, length, 0);
            }
            free(text);
        }
        snprintf(out, sizeof out, "flood %lu %d", sent, (int)status);
    } else {
        snprintf(out, sizeof out, "unknown");
    }
    recordText(out);
}

static void* control(void* unused) {
    (void)unused;
    while (!__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE)) {
        FILE* f = fopen(g_cmdPath, "r");
        if (f != NULL) {
            char command[128] = {0};
            if (fgets(command, sizeof command, f) == NULL) command[0] = 0;
            fclose(f);
            unlink(g_cmdPath);
            runCommand(command);
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

int32_t Load(void* in, void* out) {
    PlugInLoadIn* li = in;
    PlugInLoadOut* lo = out;
    setPaths();
    g_send = li->eventCallback;
    lo->id = REC_ID;
    for (int k = 0; k < PE_SERVICE_MASKS; ++k) lo->services[k] = REC_MASKS;
    lo->acceptsRead = REC_ACCEPTS_READ;
    lo->acceptsWrite = REC_ACCEPTS_WRITE;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    record('O', 0, 0, 0, 0, NULL, 0);
    __atomic_store_n(&g_stop, 0, __ATOMIC_RELEASE);
    if (pthread_create(&g_control, NULL, control, NULL) != 0) g_control = 0;
    return REC_OPEN_CODE;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&g_holdLock);
    g_holding = 0;
    pthread_cond_broadcast(&g_released);
    pthread_mutex_unlock(&g_holdLock);
    if (g_control) pthread_join(g_control, NULL);
    g_control = 0;
    free(g_block);
    g_block = NULL;
    return 0;
}

int32_t Read(void* in, void* out) {
    PlugInReadIn* ri = in;
    (void)out;
    record('R', ri->replyCookie, 0, 0, 0, ri->data, ri->length);
    return 0;
}

int32_t Write(void* in, void* out) {
    PlugInWriteIn* wi = in;
    (void)out;
    pthread_mutex_lock(&g_holdLock);
    while (g_holding) pthread_cond_wait(&g_released, &g_holdLock);
    pthread_mutex_unlock(&g_holdLock);
    const int flood = wi->length > 64 * 1024;
    record('W', 0, wi->flags, wi->eventClass, wi->sourceId, flood ? NULL : wi->data, flood ? 0 : wi->length);
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    PlugInIoctlIn* ii = in;
    (void)out;
    record('I', ii->request, 0, 0, 0, ii->block.data, ii->block.length);
    return 0;
}
