/* SPDX-License-Identifier: MIT */
/*
 * A plugin that writes down every call the service makes into it, for the
 * tests that run a real core or the real daemon. Its answers to Load come
 * from the build:
 *   REC_ID            the ID reported from Load
 *   REC_OPEN_CODE     what Open returns
 *   REC_ACCEPTS_READ  acceptsRead
 *   REC_ACCEPTS_WRITE acceptsWrite
 *   REC_MASKS         the value of all nine services masks
 * or, when the file "<name>.settings" lies beside its own file
 * "<dir>/<name>.so", from that file, which recorder_log.h writes: one setting
 * a line, every one of them there,
 *   id N | services M1 .. M9 | accepts-read 0|1 | accepts-write 0|1 |
 *   start-thread 0|1 | load-error N | keep-writes 0|1 | log PATH |
 *   pause load|write MS |
 *   send load|open|write SOURCE FLAGS CLASS MARK DATA
 * (numbers in hexadecimal, MS in decimal; DATA the rest of the line, none
 * when empty). A copy with "keep-writes 1" keeps the data of every Write and
 * gives it all back at Close. The events of "send" go, in the order written,
 * at the end of Load, in Open, and in the first Write, after the pause set
 * for that point (a thread of the service waits in the call meanwhile).
 *
 * It appends to "<name>.log" beside itself, or to the log PATH of its
 * settings (which several copies may share), one entry per call:
 * a header line "<entry> <word> <flags> <class> <source> <length> <tid>
 * <plugin>" (numbers in hexadecimal, except length and the kernel thread
 * ID; plugin the copy's file name), the data bytes and a line feed.
 * Entries: Load, Open, Read (word the reply cookie), Return (a Read came
 * back; word and data those of the Read), Write, IOCTL (word the request),
 * Close, Unload, Sent (an event it sent came back; word the status, the
 * event's words and data), Command (the outcome of a command).
 *
 * From Open to Close a thread of its own polls "<name>.cmd" (written by
 * rename, so it is read whole) for one command:
 *   alloc N   malloc N bytes and touch every page
 *   free      free them
 *   video M   send a video event from its ID with startMark M
 *   hold      the next Writes wait in the call until "release"
 *   release   lets them go
 *   flood L   sends texts of L bytes from its ID until one is refused, then
 *             of 16 bytes until one is refused (at most 100,000 in all);
 *             the outcome is "flood <sent> <status>"
 * and logs the outcome as a C entry whose data is "<command> <status>".
 * A Write of more than 64 KiB of data (a flood's) is logged without its data.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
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

/* Load's answers and what the copy does at its points; set by Load from the
 * build or the settings file, read-only after it. */
enum Point { AT_LOAD, AT_OPEN, AT_WRITE, POINTS };
#define MAX_SENDS 16
typedef struct Send {
    int point;
    uint32_t source, flags, eventClass, mark;
    char data[256];
    size_t length; /* 0: no data */
} Send;
static struct {
    uint32_t id;
    uint32_t services[PE_SERVICE_MASKS];
    uint32_t acceptsRead, acceptsWrite, startThread, keepWrites;
    int32_t loadError;
    unsigned long pauseMs[POINTS];
    Send sends[MAX_SENDS];
    int sendCount;
} g_settings = {
    REC_ID,
    {REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS, REC_MASKS},
    REC_ACCEPTS_READ,
    REC_ACCEPTS_WRITE,
    0,
    0,
    0,
    {0},
    {{0}},
    0};

static pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
static char g_name[256];
static char g_logPath[4096];
static char g_cmdPath[4096];
static char g_settingsPath[4096];
static PlugInEventCallback g_send;
static pthread_t g_control;
static int g_stop; /* set by Open and Close, read by the control thread */
static void* g_block;
static pthread_mutex_t g_holdLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_released = PTHREAD_COND_INITIALIZER;
static int g_holding;        /* under g_holdLock */
static int g_firstWriteDone; /* atomic */
#define MAX_KEPT 256
static void* g_kept[MAX_KEPT]; /* under g_holdLock: the Writes' data kept */
static int g_keptCount;        /* under g_holdLock */

static void setPaths(void) {
    Dl_info info;
    if (dladdr((void*)&setPaths, &info) == 0 || info.dli_fname == NULL) return;
    const char* so = info.dli_fname;
    size_t n = strlen(so);
    if (n > 3 && strcmp(so + n - 3, ".so") == 0) n -= 3;
    snprintf(g_logPath, sizeof g_logPath, "%.*s.log", (int)n, so);
    snprintf(g_cmdPath, sizeof g_cmdPath, "%.*s.cmd", (int)n, so);
    snprintf(g_settingsPath, sizeof g_settingsPath, "%.*s.settings", (int)n, so);
    const char* slash = strrchr(so, '/');
    snprintf(g_name, sizeof g_name, "%s", slash ? slash + 1 : so);
}

static int pointOf(const char* word) {
    return strcmp(word, "load") == 0 ? AT_LOAD : strcmp(word, "open") == 0 ? AT_OPEN : AT_WRITE;
}

/* Reads the settings file, when there is one, over the build's answers. */
static void readSettings(void) {
    FILE* f = fopen(g_settingsPath, "r");
    if (f == NULL) return;
    g_settings.sendCount = 0; /* a copy loaded again reads them again */
    char line[4096];
    while (fgets(line, sizeof line, f) != NULL) {
        line[strcspn(line, "\n")] = 0;
        char word[16] = {0};
        unsigned long ms = 0;
        int used = 0;
        uint32_t* m = g_settings.services;
        if (sscanf(line, "id %x", &g_settings.id) == 1 ||
            sscanf(line, "accepts-read %x", &g_settings.acceptsRead) == 1 ||
            sscanf(line, "accepts-write %x", &g_settings.acceptsWrite) == 1 ||
            sscanf(line, "start-thread %x", &g_settings.startThread) == 1 ||
            sscanf(line, "load-error %x", (uint32_t*)&g_settings.loadError) == 1 ||
            sscanf(line, "keep-writes %x", &g_settings.keepWrites) == 1 ||
            sscanf(line, "services %x %x %x %x %x %x %x %x %x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                   &m[6], &m[7], &m[8]) == PE_SERVICE_MASKS) {
        } else if (strncmp(line, "log ", 4) == 0) {
            snprintf(g_logPath, sizeof g_logPath, "%s", line + 4);
        } else if (sscanf(line, "pause %15s %lu", word, &ms) == 2) {
            g_settings.pauseMs[pointOf(word)] = ms;
        } else if (g_settings.sendCount < MAX_SENDS) {
            Send* e = &g_settings.sends[g_settings.sendCount];
            if (sscanf(line, "send %15s %x %x %x %x %n", word, &e->source, &e->flags, &e->eventClass,
                       &e->mark, &used) >= 5 &&
                used > 0) {
                e->point = pointOf(word);
                e->length = strlen(line + used) < sizeof e->data ? strlen(line + used) : 0;
                memcpy(e->data, line + used, e->length);
                ++g_settings.sendCount;
            }
        }
    }
    fclose(f);
}

static void record(const char* name, uint32_t word, uint32_t flags, uint32_t eventClass, uint32_t source,
                   const void* data, uint32_t length) {
    char head[512];
    int h = snprintf(head, sizeof head, "%s %x %x %x %x %u %ld %s\n", name, word, flags, eventClass, source,
                     data ? length : 0u, (long)syscall(SYS_gettid), g_name);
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

static void recordText(const char* text) {
    record("Command", 0, 0, 0, g_settings.id, text, (uint32_t)strlen(text));
}

/* Sends an event; returns its status. */
static int32_t sendFrom(uint32_t source, uint32_t flags, uint32_t eventClass, void* data, uint32_t length,
                        int startMark) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = source;
    event.flags = flags;
    event.eventClass = eventClass;
    event.data = data;
    event.length = length;
    event.startMark = (uint8_t)startMark;
    PlugInEventResult result = {sizeof result, 1, STATUS_NOT_WRITTEN};
    g_send(&event, &result);
    return result.status;
}

/* An event from the copy's own ID. */
static int32_t sendEvent(uint32_t flags, uint32_t eventClass, void* data, uint32_t length, int startMark) {
    return sendFrom(g_settings.id, flags, eventClass, data, length, startMark);
}

/* The events of the settings for this point, after its pause. */
static void sendAt(int point) {
    struct timespec pause = {(time_t)(g_settings.pauseMs[point] / 1000),
                             (long)(g_settings.pauseMs[point] % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
    for (int i = 0; i < g_settings.sendCount; ++i) {
        Send* e = &g_settings.sends[i];
        if (e->point != point) continue;
        char data[sizeof e->data];
        memcpy(data, e->data, e->length);
        const int32_t status = sendFrom(e->source, e->flags, e->eventClass, e->length ? data : NULL,
                                        (uint32_t)e->length, (int)e->mark);
        record("Sent", (uint32_t)status, e->flags, e->eventClass, e->source, e->length ? e->data : NULL,
               (uint32_t)e->length);
    }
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

/* Gives back every Write's data kept. */
static void releaseKept(void) {
    for (;;) {
        pthread_mutex_lock(&g_holdLock);
        void* data = g_keptCount > 0 ? g_kept[--g_keptCount] : NULL;
        pthread_mutex_unlock(&g_holdLock);
        if (data == NULL) return;
        record("Sent", (uint32_t)sendEvent(PE_RELEASE, 0, data, 0, 0), PE_RELEASE, 0, g_settings.id, NULL, 0);
    }
}

int32_t Load(void* in, void* out) {
    PlugInLoadIn* li = in;
    PlugInLoadOut* lo = out;
    setPaths();
    readSettings();
    __atomic_store_n(&g_firstWriteDone, 0, __ATOMIC_RELEASE);
    g_send = li->eventCallback;
    record("Load", 0, 0, 0, 0, NULL, 0);
    lo->id = g_settings.id;
    memcpy(lo->services, g_settings.services, sizeof lo->services);
    lo->acceptsRead = (uint8_t)g_settings.acceptsRead;
    lo->acceptsWrite = (uint8_t)g_settings.acceptsWrite;
    lo->startThread = (uint8_t)g_settings.startThread;
    lo->error = g_settings.loadError;
    sendAt(AT_LOAD);
    return 0;
}

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    record("Unload", 0, 0, 0, 0, NULL, 0);
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    record("Open", 0, 0, 0, 0, NULL, 0);
    __atomic_store_n(&g_stop, 0, __ATOMIC_RELEASE);
    if (pthread_create(&g_control, NULL, control, NULL) != 0) g_control = 0;
    sendAt(AT_OPEN);
    return REC_OPEN_CODE;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    record("Close", 0, 0, 0, 0, NULL, 0);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&g_holdLock);
    g_holding = 0;
    pthread_cond_broadcast(&g_released);
    pthread_mutex_unlock(&g_holdLock);
    if (g_control) pthread_join(g_control, NULL);
    g_control = 0;
    free(g_block);
    g_block = NULL;
    releaseKept();
    return 0;
}

int32_t Read(void* in, void* out) {
    PlugInReadIn* ri = in;
    (void)out;
    record("Read", ri->replyCookie, 0, 0, 0, ri->data, ri->length);
    record("Return", ri->replyCookie, 0, 0, 0, ri->data, ri->length);
    return 0;
}

int32_t Write(void* in, void* out) {
    PlugInWriteIn* wi = in;
    PlugInWriteOut* wo = out;
    pthread_mutex_lock(&g_holdLock);
    while (g_holding) pthread_cond_wait(&g_released, &g_holdLock);
    if (g_settings.keepWrites && wi->data != NULL && g_keptCount < MAX_KEPT) {
        g_kept[g_keptCount++] = wi->data;
        wo->keepData = 1;
    }
    pthread_mutex_unlock(&g_holdLock);
    const int flood = wi->length > 64 * 1024;
    record("Write", 0, wi->flags, wi->eventClass, wi->sourceId, flood ? NULL : wi->data,
           flood ? 0 : wi->length);
    if (!__atomic_exchange_n(&g_firstWriteDone, 1, __ATOMIC_ACQ_REL)) sendAt(AT_WRITE);
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    PlugInIoctlIn* ii = in;
    (void)out;
    record("IOCTL", ii->request, 0, 0, 0, ii->block.data, ii->block.length);
    return 0;
}
