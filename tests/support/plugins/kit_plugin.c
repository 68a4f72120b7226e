/* SPDX-License-Identifier: MIT */
/*
 * The test plugin kit: one plugin whose answers and actions are set per copy.
 *
 * The plugin is built once and copied into a test's plugins directory under
 * as many names as the test needs. Each copy is a separate load with its own
 * globals. At Load a copy finds its own path (dladdr) and reads the file
 * "<path>.conf" beside it ("a.so" reads "a.so.conf", which the loader does
 * not take for a plugin). Every call it receives, and every event it sends
 * with the status it got back, is recorded as one text line (see "Records").
 *
 * Config language: one directive per line; '#' starts a comment; words are
 * separated by blanks; a word may be quoted "..." with the escapes \n \t \\
 * \" and \xNN. Numbers are decimal, 0x-hex or 0-octal.
 *
 *   id N                    plugin ID reported from Load (default 0)
 *   services M1 .. M9       the nine services masks
 *   service K M             services[K-1] = M, K from 1 to 9
 *   watchdog M              services[5] (the close-order key)
 *   startThread 0|1         ask for IOCTL request 1 right after Load
 *   acceptsRead 0|1
 *   acceptsWrite 0|1
 *   loadResult N            Load's result (default 0)
 *   loadError N             PlugInLoadOut.error (default 0)
 *   openResult N            Open's result (default 0)
 *   readBlocks WHICH        the Read, once its actions are done, blocks until
 *                           Close (or the control command "wake")
 *   readHangs WHICH         the Read never returns by itself: only the control
 *                           command "free" ends it, Close does not
 *                           WHICH: none | startup | request | all. A start-up
 *                           Read is one with replyCookie 0 and no data; every
 *                           other Read counts as a request.
 *   ioctlLoop 0|1           IOCTL request 1, after its actions, fires the
 *                           "loop" actions every `interval` ms until Close
 *   thread 0|1              Open starts an own thread that fires the "thread"
 *                           actions once; Close ends and joins it
 *   threadLoop 0|1          ... and then fires the "loop" actions every
 *                           `interval` ms until Close
 *   interval MS             period of the loops (default 10)
 *   keep WHAT..             set keepData for: write, ioctl2, ioctl3, ioctl
 *                           (both), all, none (default none)
 *   release WHEN            give kept buffers back (PE_RELEASE): never | inside
 *                           (from inside the same call) | thread (from a
 *                           worker thread of the plugin, after releaseDelay)
 *                           | close (at Close). Default close. The control
 *                           command "release" gives back everything kept now.
 *   releaseDelay MS         delay of the worker thread (default 0)
 *   log PATH                also append every record to PATH
 *   wait POINT MS           when POINT is reached, before its actions, wait
 *                           for a "go" (control command), at most MS ms;
 *                           recorded as entry=Wait point=POINT got=1|0
 *   send POINT KEY=VALUE..  send an event when POINT is reached
 *
 * POINTs: load, open, close, unload, ioctl1 (the IOCTL request 1 call),
 * startread (start-up Read), read (request Read), anyread, write, ioctl2,
 * ioctl3, thread (own thread, once), loop (each turn of a loop).
 * Actions of one point run in the order written, on the calling thread.
 *
 * send KEYs:
 *   source=N|self           sourceId (default self: the configured id)
 *   cookie=N|echo           replyCookie; echo = the cookie of the Read being
 *                           served (default 0)
 *   flags=N class=N mark=N  flags, eventClass, startMark
 *   data=TEXT               the data bytes; "%n" becomes the action's running
 *                           send number (0, 1, ...). data=@in sends the data
 *                           pointer received by the current call (with its
 *                           length) instead of a copy. Without data: null.
 *   length=N                overrides the data length (also with no data)
 *   count=N                 records sent per firing (default 1)
 *   times=N                 the action fires at most N times (default: always)
 *   match=TEXT              fire only when the received data begins with TEXT
 *   delay=MS                sleep before each record
 *   gate=1                  before each record wait for a "go" (control
 *                           command) or for Close
 *   untilRefused=1          stop this firing at the first status other than 0
 * A sent data buffer is overwritten and freed as soon as FlatPluginEvent
 * returns, so any use of it by the service afterwards shows in the bytes.
 *
 * Records: "key=value" words, strings quoted as in the config. Every record
 * has seq (per copy), plugin (file name of the copy), id, entry, tid (kernel
 * thread ID) and t (monotonic ns). Call records (entry Load, Unload, Open,
 * Close, Read, Write, IOCTL) carry the sizes and versions of both records as
 * received (isize iversion osize oversion), the fields of the in-record, the
 * data pointer, its length and the bytes (up to 512, as text), and what the
 * plugin answers (ret, keep). "Return" (of=ENTRY, with the Read's cookie and
 * startup flag) is recorded when a Read or IOCTL request 1 returns. "Send" records come in pairs: phase=begin
 * before FlatPluginEvent and phase=end with status and ret after it; point names the trigger (or "release").
 *
 * Sinks: the function vrvkit_record(const char* line), looked up in the
 * process at Load (a test executable exports it), and the log file.
 *
 * Control: int vrvkit_control(const char* command), exported, for tests in
 * the same process: "go [N]", "release", "wake", "free"; returns 0, or -1 for
 * an unknown command.
 */
#define _GNU_SOURCE
#include <vurevevuvo/plugin.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "status_not_written.h"

#define KIT_EXPORT __attribute__((visibility("default")))

enum Point {
    P_LOAD,
    P_OPEN,
    P_CLOSE,
    P_UNLOAD,
    P_IOCTL1,
    P_STARTREAD,
    P_READ,
    P_ANYREAD,
    P_WRITE,
    P_IOCTL2,
    P_IOCTL3,
    P_THREAD,
    P_LOOP,
    P_COUNT
};
static const char* const kPointNames[P_COUNT] = {"load",      "open",   "close",   "unload", "ioctl1",
                                                 "startread", "read",   "anyread", "write",  "ioctl2",
                                                 "ioctl3",    "thread", "loop"};

enum Which { W_NONE = 0, W_STARTUP = 1, W_REQUEST = 2, W_ALL = 3 };
enum Release { R_NEVER, R_INSIDE, R_THREAD, R_CLOSE };
enum Keep { K_WRITE = 1, K_IOCTL2 = 2, K_IOCTL3 = 4 };

#define MAX_ACTIONS 64
#define MAX_BYTES_SHOWN 512

typedef struct Action {
    int point;
    int sourceSelf;
    uint32_t source;
    int cookieEcho;
    uint32_t cookie;
    uint32_t flags;
    uint32_t eventClass;
    uint8_t mark;
    char* data; /* null: no data */
    size_t dataLen;
    int dataIn;
    int hasLength;
    uint32_t length;
    unsigned count;
    unsigned times;
    char* match;
    size_t matchLen;
    unsigned delayMs;
    int gate;
    int untilRefused;
    atomic_uint fired;
    atomic_uint serial;
} Action;

/* What the current call received, for cookie=echo, data=@in and match=. */
typedef struct CallContext {
    uint32_t cookie;
    void* data;
    uint32_t length;
} CallContext;

static struct {
    char path[PATH_MAX];
    const char* name;
    uint32_t id;
    uint32_t services[PE_SERVICE_MASKS];
    uint8_t startThread, acceptsRead, acceptsWrite;
    int32_t loadResult, loadError, openResult;
    int readBlocks, readHangs;
    int ioctlLoop, ownThread, threadLoop;
    unsigned intervalMs;
    int keep;
    int release;
    unsigned releaseDelayMs;
    Action actions[MAX_ACTIONS];
    int actionCount;
    unsigned waitMs[P_COUNT]; /* 0: no wait at that point */
} g_cfg;

static PlugInEventCallback g_send;
static void (*g_hook)(const char*);
static int g_logFd = -1;
static atomic_uint g_seq;

/* Run-time state shared by the plugin's threads. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_closing; /* under g_lock */
static int g_woken;   /* under g_lock */
static int g_freed;   /* under g_lock */
static unsigned g_go; /* under g_lock */
static void** g_kept; /* under g_lock: buffers kept and not yet released */
static size_t g_keptCount, g_keptCap;
static void** g_toRelease; /* under g_lock: queue of the release worker */
static size_t g_toReleaseCount, g_toReleaseCap;
static pthread_t g_ownThread, g_releaser;
static int g_ownThreadRunning, g_releaserRunning; /* main thread only */

/* ---------------------------------------------------------------------- */
/* Records                                                                */
/* ---------------------------------------------------------------------- */

typedef struct Line {
    char buf[4096];
    size_t n;
} Line;

static void addf(Line* line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void addf(Line* line, const char* fmt, ...) {
    if (line->n >= sizeof line->buf - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line->buf + line->n, sizeof line->buf - line->n, fmt, ap);
    va_end(ap);
    if (n > 0) line->n += (size_t)n;
    if (line->n > sizeof line->buf - 1) line->n = sizeof line->buf - 1;
}

static void addQuoted(Line* line, const char* key, const void* bytes, size_t n) {
    const unsigned char* p = bytes;
    if (n > MAX_BYTES_SHOWN) n = MAX_BYTES_SHOWN;
    addf(line, " %s=\"", key);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\')
            addf(line, "\\%c", c);
        else if (c >= 0x20 && c < 0x7f)
            addf(line, "%c", c);
        else
            addf(line, "\\x%02x", c);
    }
    addf(line, "\"");
}

static uint64_t monotonicNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void begin(Line* line, const char* entry) {
    line->n = 0;
    addf(line, "seq=%u", atomic_fetch_add(&g_seq, 1));
    addQuoted(line, "plugin", g_cfg.name ? g_cfg.name : "", g_cfg.name ? strlen(g_cfg.name) : 0);
    addf(line, " id=0x%x entry=%s tid=%ld t=%llu", g_cfg.id, entry, (long)syscall(SYS_gettid),
         (unsigned long long)monotonicNs());
}

static void emit(Line* line) {
    if (g_hook) g_hook(line->buf);
    if (g_logFd >= 0) {
        line->buf[line->n] = '\n';
        ssize_t rc = write(g_logFd, line->buf, line->n + 1);
        (void)rc;
        line->buf[line->n] = '\0';
    }
}

static void addData(Line* line, const void* data, uint32_t length) {
    addf(line, " length=%u data=%p", length, data);
    if (data) addQuoted(line, "bytes", data, length);
}

/* Whether the bytes from `from` up to `to` of a record are all zero. */
static int zeros(const void* record, size_t from, size_t to) {
    const unsigned char* p = record;
    for (size_t i = from; i < to; ++i)
        if (p[i]) return 0;
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Config                                                                 */
/* ---------------------------------------------------------------------- */

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Splits the line in place into words; returns the number of words. Each
 * word's length is stored too, since a quoted word may hold a zero byte. */
static int splitWords(char* s, char** words, size_t* lengths, int max) {
    int n = 0;
    while (*s && n < max) {
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
        if (!*s || *s == '#') break;
        char* out = s;
        char* start = s;
        int quoted = 0;
        while (*s && (quoted || (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n'))) {
            if (*s == '"') {
                quoted = !quoted;
                ++s;
            } else if (quoted && *s == '\\' && s[1]) {
                ++s;
                char c = *s++;
                if (c == 'n')
                    *out++ = '\n';
                else if (c == 't')
                    *out++ = '\t';
                else if (c == 'x' && hexDigit(s[0]) >= 0 && hexDigit(s[1]) >= 0) {
                    *out++ = (char)(hexDigit(s[0]) * 16 + hexDigit(s[1]));
                    s += 2;
                } else
                    *out++ = c;
            } else {
                *out++ = *s++;
            }
        }
        int more = *s != '\0';
        if (more) ++s;
        lengths[n] = (size_t)(out - start);
        *out = '\0';
        words[n++] = start;
        if (!more) break;
    }
    return n;
}

static uint32_t number(const char* s) { return (uint32_t)strtoul(s, NULL, 0); }

static int whichOf(const char* s) {
    if (!strcmp(s, "startup")) return W_STARTUP;
    if (!strcmp(s, "request")) return W_REQUEST;
    if (!strcmp(s, "all")) return W_ALL;
    return W_NONE;
}

static char* copyBytes(const char* s, size_t n) {
    char* p = malloc(n + 1);
    if (!p) return NULL;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

static void parseSend(char** words, size_t* lengths, int n) {
    if (n < 2 || g_cfg.actionCount >= MAX_ACTIONS) return;
    int point = -1;
    for (int p = 0; p < P_COUNT; ++p)
        if (!strcmp(words[1], kPointNames[p])) point = p;
    if (point < 0) return;
    Action* a = &g_cfg.actions[g_cfg.actionCount++];
    memset(a, 0, sizeof *a);
    a->point = point;
    a->sourceSelf = 1;
    a->count = 1;
    for (int i = 2; i < n; ++i) {
        char* eq = strchr(words[i], '=');
        if (!eq) continue;
        *eq = '\0';
        const char* key = words[i];
        const char* value = eq + 1;
        size_t valueLen = lengths[i] - (size_t)(value - words[i]);
        if (!strcmp(key, "source")) {
            a->sourceSelf = !strcmp(value, "self");
            a->source = a->sourceSelf ? 0 : number(value);
        } else if (!strcmp(key, "cookie")) {
            a->cookieEcho = !strcmp(value, "echo");
            a->cookie = a->cookieEcho ? 0 : number(value);
        } else if (!strcmp(key, "flags")) {
            a->flags = number(value);
        } else if (!strcmp(key, "class")) {
            a->eventClass = number(value);
        } else if (!strcmp(key, "mark")) {
            a->mark = (uint8_t)number(value);
        } else if (!strcmp(key, "data")) {
            if (!strcmp(value, "@in")) {
                a->dataIn = 1;
            } else {
                a->data = copyBytes(value, valueLen);
                a->dataLen = valueLen;
            }
        } else if (!strcmp(key, "length")) {
            a->hasLength = 1;
            a->length = number(value);
        } else if (!strcmp(key, "count")) {
            a->count = number(value);
        } else if (!strcmp(key, "times")) {
            a->times = number(value);
        } else if (!strcmp(key, "match")) {
            a->match = copyBytes(value, valueLen);
            a->matchLen = valueLen;
        } else if (!strcmp(key, "delay")) {
            a->delayMs = number(value);
        } else if (!strcmp(key, "gate")) {
            a->gate = number(value) != 0;
        } else if (!strcmp(key, "untilRefused")) {
            a->untilRefused = number(value) != 0;
        }
    }
}

static void parseLine(char* text) {
    char* words[64];
    size_t lengths[64];
    int n = splitWords(text, words, lengths, 64);
    if (n == 0) return;
    const char* key = words[0];
    const char* v = n > 1 ? words[1] : "0";
    if (!strcmp(key, "id")) {
        g_cfg.id = number(v);
    } else if (!strcmp(key, "services")) {
        for (int i = 1; i < n && i <= PE_SERVICE_MASKS; ++i) g_cfg.services[i - 1] = number(words[i]);
    } else if (!strcmp(key, "service") && n > 2) {
        uint32_t k = number(words[1]);
        if (k >= 1 && k <= PE_SERVICE_MASKS) g_cfg.services[k - 1] = number(words[2]);
    } else if (!strcmp(key, "watchdog")) {
        g_cfg.services[5] = number(v);
    } else if (!strcmp(key, "startThread")) {
        g_cfg.startThread = (uint8_t)number(v);
    } else if (!strcmp(key, "acceptsRead")) {
        g_cfg.acceptsRead = (uint8_t)number(v);
    } else if (!strcmp(key, "acceptsWrite")) {
        g_cfg.acceptsWrite = (uint8_t)number(v);
    } else if (!strcmp(key, "loadResult")) {
        g_cfg.loadResult = (int32_t)number(v);
    } else if (!strcmp(key, "loadError")) {
        g_cfg.loadError = (int32_t)number(v);
    } else if (!strcmp(key, "openResult")) {
        g_cfg.openResult = (int32_t)number(v);
    } else if (!strcmp(key, "readBlocks")) {
        g_cfg.readBlocks = whichOf(v);
    } else if (!strcmp(key, "readHangs")) {
        g_cfg.readHangs = whichOf(v);
    } else if (!strcmp(key, "ioctlLoop")) {
        g_cfg.ioctlLoop = number(v) != 0;
    } else if (!strcmp(key, "thread")) {
        g_cfg.ownThread = number(v) != 0;
    } else if (!strcmp(key, "threadLoop")) {
        g_cfg.threadLoop = number(v) != 0;
    } else if (!strcmp(key, "interval")) {
        g_cfg.intervalMs = number(v);
    } else if (!strcmp(key, "keep")) {
        g_cfg.keep = 0;
        for (int i = 1; i < n; ++i) {
            if (!strcmp(words[i], "write")) g_cfg.keep |= K_WRITE;
            if (!strcmp(words[i], "ioctl2")) g_cfg.keep |= K_IOCTL2;
            if (!strcmp(words[i], "ioctl3")) g_cfg.keep |= K_IOCTL3;
            if (!strcmp(words[i], "ioctl")) g_cfg.keep |= K_IOCTL2 | K_IOCTL3;
            if (!strcmp(words[i], "all")) g_cfg.keep |= K_WRITE | K_IOCTL2 | K_IOCTL3;
        }
    } else if (!strcmp(key, "release")) {
        if (!strcmp(v, "never")) g_cfg.release = R_NEVER;
        if (!strcmp(v, "inside")) g_cfg.release = R_INSIDE;
        if (!strcmp(v, "thread")) g_cfg.release = R_THREAD;
        if (!strcmp(v, "close")) g_cfg.release = R_CLOSE;
    } else if (!strcmp(key, "releaseDelay")) {
        g_cfg.releaseDelayMs = number(v);
    } else if (!strcmp(key, "log")) {
        if (g_logFd < 0) g_logFd = open(v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } else if (!strcmp(key, "send")) {
        parseSend(words, lengths, n);
    } else if (!strcmp(key, "wait") && n > 2) {
        for (int p = 0; p < P_COUNT; ++p)
            if (!strcmp(words[1], kPointNames[p])) g_cfg.waitMs[p] = number(words[2]);
    }
}

static void readConfig(void) {
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr((void*)&readConfig, &info) && info.dli_fname) {
        snprintf(g_cfg.path, sizeof g_cfg.path, "%s", info.dli_fname);
        const char* slash = strrchr(g_cfg.path, '/');
        g_cfg.name = slash ? slash + 1 : g_cfg.path;
    }
    g_cfg.intervalMs = 10;
    g_cfg.release = R_CLOSE;
    char confPath[PATH_MAX + 8];
    snprintf(confPath, sizeof confPath, "%s.conf", g_cfg.path);
    FILE* f = fopen(confPath, "r");
    if (!f) return;
    char text[8192];
    while (fgets(text, sizeof text, f)) parseLine(text);
    fclose(f);
}

/* ---------------------------------------------------------------------- */
/* Sending                                                                */
/* ---------------------------------------------------------------------- */

static void sleepMs(unsigned ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

/* Waits for one "go"; false when Close came first. */
static int waitGo(void) {
    pthread_mutex_lock(&g_lock);
    while (!g_go && !g_closing) pthread_cond_wait(&g_cond, &g_lock);
    int ok = g_go > 0;
    if (ok) --g_go;
    pthread_mutex_unlock(&g_lock);
    return ok;
}

static int32_t sendRecord(const char* point, unsigned n, const _PlugInEvent* ev) {
    Line line;
    begin(&line, "Send");
    addf(&line, " point=%s n=%u phase=begin source=0x%x cookie=0x%x flags=0x%x class=0x%x mark=%u", point, n,
         ev->sourceId, ev->replyCookie, ev->flags, ev->eventClass, ev->startMark);
    addData(&line, ev->data, ev->length);
    emit(&line);

    PlugInEventResult result = {sizeof(PlugInEventResult), 1, STATUS_NOT_WRITTEN};
    int32_t ret = g_send ? g_send(ev, &result) : -2000;

    begin(&line, "Send");
    addf(&line, " point=%s n=%u phase=end flags=0x%x data=%p status=%d ret=%d", point, n, ev->flags, ev->data,
         result.status, ret);
    emit(&line);
    return result.status;
}

/* Builds the data of one record: "%n" becomes the running number. */
static char* expand(const Action* a, unsigned serial, size_t* length) {
    char num[16];
    int numLen = snprintf(num, sizeof num, "%u", serial);
    char* out = malloc(a->dataLen * ((size_t)numLen + 1) + 1);
    if (!out) return NULL;
    size_t o = 0;
    for (size_t i = 0; i < a->dataLen; ++i) {
        if (a->data[i] == '%' && i + 1 < a->dataLen && a->data[i + 1] == 'n') {
            memcpy(out + o, num, (size_t)numLen);
            o += (size_t)numLen;
            ++i;
        } else {
            out[o++] = a->data[i];
        }
    }
    *length = o;
    return out;
}

static void fireAction(Action* a, const CallContext* ctx) {
    if (a->match) {
        if (!ctx || !ctx->data || ctx->length < a->matchLen || memcmp(ctx->data, a->match, a->matchLen))
            return;
    }
    if (a->times && atomic_fetch_add(&a->fired, 1) >= a->times) return;
    for (unsigned i = 0; i < a->count; ++i) {
        if (a->delayMs) sleepMs(a->delayMs);
        if (a->gate && !waitGo()) return;
        unsigned serial = atomic_fetch_add(&a->serial, 1);
        _PlugInEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.sourceId = a->sourceSelf ? g_cfg.id : a->source;
        ev.replyCookie = a->cookieEcho ? (ctx ? ctx->cookie : 0) : a->cookie;
        ev.flags = a->flags;
        ev.eventClass = a->eventClass;
        ev.startMark = a->mark;
        memcpy(ev.body, &serial, sizeof serial);
        char* buffer = NULL;
        size_t length = 0;
        if (a->dataIn) {
            ev.data = ctx ? ctx->data : NULL;
            length = ctx ? ctx->length : 0;
        } else if (a->data) {
            buffer = expand(a, serial, &length);
            ev.data = buffer;
        }
        ev.length = a->hasLength ? a->length : (uint32_t)length;
        int32_t status = sendRecord(kPointNames[a->point], serial, &ev);
        if (buffer) {
            memset(buffer, 0xEE, length);
            free(buffer);
        }
        if (a->untilRefused && status != PE_OK) return;
    }
}

/* Waits for one "go" for at most ms; false when none came. */
static int waitGoFor(unsigned ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    until.tv_sec += (time_t)(ms / 1000) + until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&g_lock);
    int rc = 0;
    while (!g_go && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&g_cond, &g_lock, &until);
    int ok = g_go > 0;
    if (ok) --g_go;
    pthread_mutex_unlock(&g_lock);
    return ok;
}

static void fire(int point, const CallContext* ctx) {
    if (g_cfg.waitMs[point]) {
        int got = waitGoFor(g_cfg.waitMs[point]);
        Line line;
        begin(&line, "Wait");
        addf(&line, " point=%s got=%d", kPointNames[point], got);
        emit(&line);
    }
    for (int i = 0; i < g_cfg.actionCount; ++i)
        if (g_cfg.actions[i].point == point) fireAction(&g_cfg.actions[i], ctx);
}

/* ---------------------------------------------------------------------- */
/* Kept buffers                                                           */
/* ---------------------------------------------------------------------- */

static void push(void*** list, size_t* count, size_t* cap, void* p) {
    if (*count == *cap) {
        size_t n = *cap ? *cap * 2 : 16;
        void** grown = realloc(*list, n * sizeof **list);
        if (!grown) return;
        *list = grown;
        *cap = n;
    }
    (*list)[(*count)++] = p;
}

/* Removes one entry equal to p; true when there was one. */
static int take(void** list, size_t* count, void* p) {
    for (size_t i = 0; i < *count; ++i)
        if (list[i] == p) {
            list[i] = list[--*count];
            return 1;
        }
    return 0;
}

static void releaseBuffer(void* data) {
    pthread_mutex_lock(&g_lock);
    int held = take(g_kept, &g_keptCount, data);
    pthread_mutex_unlock(&g_lock);
    if (!held) return;
    _PlugInEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    ev.sourceId = g_cfg.id;
    ev.flags = PE_RELEASE;
    ev.data = data;
    sendRecord("release", 0, &ev);
}

static void releaseAll(void) {
    for (;;) {
        pthread_mutex_lock(&g_lock);
        void* data = g_keptCount ? g_kept[g_keptCount - 1] : NULL;
        pthread_mutex_unlock(&g_lock);
        if (!data) return;
        releaseBuffer(data);
    }
}

static void* releaserBody(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&g_lock);
        while (!g_toReleaseCount && !g_closing) pthread_cond_wait(&g_cond, &g_lock);
        if (!g_toReleaseCount) {
            pthread_mutex_unlock(&g_lock);
            return NULL;
        }
        void* data = g_toRelease[0];
        for (size_t i = 1; i < g_toReleaseCount; ++i) g_toRelease[i - 1] = g_toRelease[i];
        --g_toReleaseCount;
        pthread_mutex_unlock(&g_lock);
        if (g_cfg.releaseDelayMs) sleepMs(g_cfg.releaseDelayMs);
        releaseBuffer(data);
    }
}

/* Called from inside Write or IOCTL 2/3: whether to keep the buffer, and
 * what to do with it. */
static uint32_t keepBuffer(int kind, void* data) {
    if (!(g_cfg.keep & kind) || !data) return 0;
    pthread_mutex_lock(&g_lock);
    push(&g_kept, &g_keptCount, &g_keptCap, data);
    if (g_cfg.release == R_THREAD) {
        push(&g_toRelease, &g_toReleaseCount, &g_toReleaseCap, data);
        pthread_cond_broadcast(&g_cond);
    }
    pthread_mutex_unlock(&g_lock);
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Threads and waits                                                      */
/* ---------------------------------------------------------------------- */

static int closing(void) {
    pthread_mutex_lock(&g_lock);
    int c = g_closing;
    pthread_mutex_unlock(&g_lock);
    return c;
}

/* Fires the "loop" actions every interval until Close. */
static void loopUntilClose(void) {
    for (;;) {
        if (closing()) return;
        fire(P_LOOP, NULL);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += (long)(g_cfg.intervalMs % 1000) * 1000000L;
        until.tv_sec += (time_t)(g_cfg.intervalMs / 1000) + until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        pthread_mutex_lock(&g_lock);
        while (!g_closing && pthread_cond_timedwait(&g_cond, &g_lock, &until) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&g_lock);
    }
}

static void* ownThreadBody(void* unused) {
    (void)unused;
    fire(P_THREAD, NULL);
    if (g_cfg.threadLoop) loopUntilClose();
    return NULL;
}

static void recordReturn(const char* of, uint32_t cookie, int startup) {
    Line line;
    begin(&line, "Return");
    addf(&line, " of=%s cookie=0x%x startup=%d", of, cookie, startup);
    emit(&line);
}

/* ---------------------------------------------------------------------- */
/* Entry points                                                           */
/* ---------------------------------------------------------------------- */

KIT_EXPORT int32_t Load(void* inRecord, void* outRecord) {
    PlugInLoadIn* in = inRecord;
    PlugInLoadOut* out = outRecord;
    readConfig();
    g_hook = (void (*)(const char*))dlsym(RTLD_DEFAULT, "vrvkit_record");
    g_send = in->eventCallback;

    Line line;
    begin(&line, "Load");
    addf(&line, " isize=%u iversion=%u core=%p callback=%p osize=%u oversion=%u orest=%d ret=%d error=%d",
         in->size, in->version, in->core, (void*)in->eventCallback, out->size, out->version,
         zeros(out, 8, sizeof *out), g_cfg.loadResult, g_cfg.loadError);
    emit(&line);

    out->id = g_cfg.id;
    memcpy(out->services, g_cfg.services, sizeof out->services);
    out->startThread = g_cfg.startThread;
    out->acceptsRead = g_cfg.acceptsRead;
    out->acceptsWrite = g_cfg.acceptsWrite;
    out->error = g_cfg.loadError;
    if (g_cfg.release == R_THREAD && g_cfg.keep && pthread_create(&g_releaser, NULL, releaserBody, NULL) == 0)
        g_releaserRunning = 1;
    fire(P_LOAD, NULL);
    return g_cfg.loadResult;
}

KIT_EXPORT int32_t Unload(void* inRecord, void* outRecord) {
    PlugInUnloadIn* in = inRecord;
    PlugInUnloadOut* out = outRecord;
    Line line;
    begin(&line, "Unload");
    addf(&line, " isize=%u iversion=%u osize=%u oversion=%u orest=%d", in->size, in->version, out->size,
         out->version, zeros(out, 8, sizeof *out));
    emit(&line);
    fire(P_UNLOAD, NULL);
    return 0;
}

KIT_EXPORT int32_t Open(void* inRecord, void* outRecord) {
    PlugInOpenIn* in = inRecord;
    PlugInOpenOut* out = outRecord;
    Line line;
    begin(&line, "Open");
    addf(&line, " isize=%u iversion=%u irest=%d osize=%u oversion=%u orest=%d ret=%d", in->size, in->version,
         zeros(in, 8, sizeof *in), out->size, out->version, zeros(out, 8, sizeof *out), g_cfg.openResult);
    emit(&line);
    fire(P_OPEN, NULL);
    if (g_cfg.ownThread && pthread_create(&g_ownThread, NULL, ownThreadBody, NULL) == 0)
        g_ownThreadRunning = 1;
    return g_cfg.openResult;
}

KIT_EXPORT int32_t Close(void* inRecord, void* outRecord) {
    PlugInCloseIn* in = inRecord;
    PlugInCloseOut* out = outRecord;
    Line line;
    begin(&line, "Close");
    addf(&line, " isize=%u iversion=%u irest=%d osize=%u oversion=%u orest=%d", in->size, in->version,
         zeros(in, 8, sizeof *in), out->size, out->version, zeros(out, 8, sizeof *out));
    emit(&line);
    fire(P_CLOSE, NULL);
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    if (g_ownThreadRunning) {
        pthread_join(g_ownThread, NULL);
        g_ownThreadRunning = 0;
    }
    if (g_releaserRunning) {
        pthread_join(g_releaser, NULL);
        g_releaserRunning = 0;
    }
    if (g_cfg.release == R_CLOSE || g_cfg.release == R_THREAD) releaseAll();
    return 0;
}

static int readWaits(int which, int startup) { return which & (startup ? W_STARTUP : W_REQUEST); }

KIT_EXPORT int32_t Read(void* inRecord, void* outRecord) {
    PlugInReadIn* in = inRecord;
    PlugInReadOut* out = outRecord;
    int startup = in->replyCookie == 0 && in->data == NULL && in->length == 0;
    Line line;
    begin(&line, "Read");
    addf(&line, " isize=%u iversion=%u zero=%u threaded=%u cookie=0x%x startup=%d", in->size, in->version,
         in->zero, in->threaded, in->replyCookie, startup);
    addData(&line, in->data, in->length);
    addf(&line, " osize=%u oversion=%u orest=%d", out->size, out->version, zeros(out, 8, sizeof *out));
    emit(&line);

    CallContext ctx = {in->replyCookie, in->data, in->length};
    fire(startup ? P_STARTREAD : P_READ, &ctx);
    fire(P_ANYREAD, &ctx);
    if (readWaits(g_cfg.readHangs, startup)) {
        pthread_mutex_lock(&g_lock);
        while (!g_freed) pthread_cond_wait(&g_cond, &g_lock);
        pthread_mutex_unlock(&g_lock);
    } else if (readWaits(g_cfg.readBlocks, startup)) {
        pthread_mutex_lock(&g_lock);
        while (!g_closing && !g_woken) pthread_cond_wait(&g_cond, &g_lock);
        pthread_mutex_unlock(&g_lock);
    }
    recordReturn("Read", in->replyCookie, startup);
    return 0;
}

KIT_EXPORT int32_t Write(void* inRecord, void* outRecord) {
    PlugInWriteIn* in = inRecord;
    PlugInWriteOut* out = outRecord;
    uint32_t body0;
    memcpy(&body0, in->body, sizeof body0);
    uint32_t initialKeep = out->keepData;
    uint32_t keep = keepBuffer(K_WRITE, in->data);
    Line line;
    begin(&line, "Write");
    addf(&line,
         " isize=%u iversion=%u zero=%u threaded=%u source=0x%x cookie=0x%x flags=0x%x class=0x%x mark=%u "
         "body0=%u",
         in->size, in->version, in->zero, in->threaded, in->sourceId, in->replyCookie, in->flags,
         in->eventClass, in->startMark, body0);
    addData(&line, in->data, in->length);
    addf(&line, " osize=%u oversion=%u orest=%d okeep=%u keep=%u", out->size, out->version,
         zeros(out, 8, offsetof(PlugInWriteOut, keepData)), initialKeep, keep);
    emit(&line);
    out->keepData = keep;
    CallContext ctx = {in->replyCookie, in->data, in->length};
    fire(P_WRITE, &ctx);
    if (keep && g_cfg.release == R_INSIDE) releaseBuffer(in->data);
    return 0;
}

KIT_EXPORT int32_t Seek(void* inRecord, void* outRecord) {
    (void)inRecord;
    (void)outRecord;
    Line line;
    begin(&line, "Seek");
    emit(&line);
    return 0;
}

KIT_EXPORT int32_t IOCTL(void* inRecord, void* outRecord) {
    PlugInIoctlIn* in = inRecord;
    PlugInIoctlOut* out = outRecord;
    uint32_t request = in->request;
    int kind = request == PE_IOCTL_TARGETED ? K_IOCTL2 : request == PE_IOCTL_CONTROL ? K_IOCTL3 : 0;
    uint32_t initialKeep = out->keepData;
    uint32_t keep = kind ? keepBuffer(kind, in->block.data) : 0;
    Line line;
    begin(&line, "IOCTL");
    addf(&line, " isize=%u iversion=%u request=%u bsize=%u bversion=%u", in->size, in->version, request,
         in->block.size, in->block.version);
    addData(&line, in->block.data, in->block.length);
    addf(&line, " osize=%u oversion=%u orequest=%u ozero=%u okeep=%u obsize=%u obversion=%u keep=%u",
         out->size, out->version, out->request, out->zero, initialKeep, out->block.size, out->block.version,
         keep);
    emit(&line);
    out->keepData = keep;
    CallContext ctx = {0, in->block.data, in->block.length};
    if (request == PE_IOCTL_START) {
        fire(P_IOCTL1, &ctx);
        if (g_cfg.ioctlLoop) loopUntilClose();
        recordReturn("IOCTL", 0, 0);
    } else {
        fire(request == PE_IOCTL_TARGETED ? P_IOCTL2 : P_IOCTL3, &ctx);
        if (keep && g_cfg.release == R_INSIDE) releaseBuffer(in->block.data);
    }
    return 0;
}

KIT_EXPORT int vrvkit_control(const char* command) {
    if (!strncmp(command, "go", 2)) {
        unsigned n = command[2] ? number(command + 2) : 1;
        pthread_mutex_lock(&g_lock);
        g_go += n ? n : 1;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    if (!strcmp(command, "release")) {
        releaseAll();
        return 0;
    }
    if (!strcmp(command, "wake") || !strcmp(command, "free")) {
        pthread_mutex_lock(&g_lock);
        if (command[0] == 'w')
            g_woken = 1;
        else
            g_freed = 1;
        pthread_cond_broadcast(&g_cond);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    return -1;
}

/* The library is being unmapped: give back what the config and the kept
 * lists took. */
__attribute__((destructor)) static void finish(void) {
    if (g_logFd >= 0) close(g_logFd);
    for (int i = 0; i < g_cfg.actionCount; ++i) {
        free(g_cfg.actions[i].data);
        free(g_cfg.actions[i].match);
    }
    free(g_kept);
    free(g_toRelease);
}
