/* SPDX-License-Identifier: MIT */
/*
 * A plugin that does what plugins met in the field did to the service over
 * time. Copies of the one build behave by the start of their file name:
 *
 *   reenter...  a thread sends events without pause while another keeps
 *               interrupting it with a signal whose handler calls
 *               FlatPluginEvent too (as a plugin that reports from a signal
 *               handler does)
 *   fork...     forks children one after another while a thread sends
 *               events; each child sends one event and exits with the
 *               status it got
 *   gate...     keeps every buffer it is given and never releases one; its
 *               own request (cookie 77) makes its Read reply twice with
 *               data, and once the second reply waits at the reply gate the
 *               request is cancelled
 *   signals...  Open sets SIGTERM and SIGINT to SIG_IGN and SIGHUP and
 *               SIGUSR1 to a handler of its own
 *   writehang... Open sends one event, which it takes; its Write never
 *               returns and reads the event's data every millisecond, so
 *               that a core which frees it under the call is caught (by
 *               AddressSanitizer, or as a crash)
 *   busyread... its request Reads never return
 *   reader...   takes request Reads of PE_SELECT_3 and logs each
 *   requester... sends 1000 requests that only busyread takes, then 100
 *               that both take and 100 that only reader takes, each of
 *               those once the one before has reached reader
 *   closehang... Close never returns
 *   unloadhang... Unload never returns
 *   any other   does nothing; logs its Close and Unload
 *
 * Outcomes go to files beside the copy, written whole and renamed into
 * place: "<path>.result" with "key=value" words once a case is done, and
 * "<path>.calls", one line per Close or Unload; "stop.order" beside the
 * copies gets "<name> Close" and "<name> Unload" from every copy, in the
 * order the calls came. Every copy has its own ID, made from its name. A
 * digit after the last '-' in the name is its watchdogServices, so that
 * "a-3.so" is closed before "b-2.so".
 */
#define _GNU_SOURCE
#include <vurevevuvo/plugin.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "named_copy.h"
#include "status_not_written.h"

static PlugInEventCallback g_send;
static uint32_t g_id;
static int g_stop;
static pthread_t g_threads[2];
static int g_threadCount;

static int stopping(void) { return __atomic_load_n(&g_stop, __ATOMIC_ACQUIRE); }

static void writeWhole(const char* suffix, const char* text, int append) {
    char path[4200], part[4300];
    snprintf(path, sizeof path, "%s.%s", g_path, suffix);
    if (append) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!write(fd, text, strlen(text));
        close(fd);
        return;
    }
    snprintf(part, sizeof part, "%s.part", path);
    const int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, text, strlen(text));
    close(fd);
    rename(part, path);
}

static int32_t sendEvent(uint32_t flags, uint32_t cookie, const char* text) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = g_id;
    event.replyCookie = cookie;
    event.flags = flags;
    event.eventClass = 0x2;
    if (text != NULL) {
        event.data = (void*)text;
        event.length = (uint32_t)strlen(text);
    }
    PlugInEventResult result = {sizeof result, 1, STATUS_NOT_WRITTEN};
    g_send(&event, &result);
    return result.status;
}

static void hangForEver(void) {
    for (;;) pause();
}

static void readForEver(const volatile unsigned char* data, uint32_t length) {
    const struct timespec ms = {0, 1000000};
    for (;;) {
        for (uint32_t i = 0; i < length; ++i) (void)data[i];
        nanosleep(&ms, NULL);
    }
}

static void startThread(void* (*body)(void*)) {
    if (g_threadCount < 2 && pthread_create(&g_threads[g_threadCount], NULL, body, NULL) == 0)
        ++g_threadCount;
}

static void stopThreads(void) {
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < g_threadCount; ++i) pthread_join(g_threads[i], NULL);
    g_threadCount = 0;
}

/* ---- reenter: a signal handler that calls FlatPluginEvent ---- */

#define REENTER_SIGNAL (SIGRTMIN + 4)
static pid_t g_senderTid;
static unsigned long g_handlerStatus[16]; /* by status + 1; the last: any other */
static unsigned long g_senderOther;

static void reenterHandler(int sig) {
    (void)sig;
    const int saved = errno;
    const int32_t status = sendEvent(PE_SELECT_2, 0, "from a handler");
    const unsigned slot = status >= -1 && status < 14 ? (unsigned)(status + 1) : 15u;
    __atomic_add_fetch(&g_handlerStatus[slot], 1, __ATOMIC_RELAXED);
    errno = saved;
}

static void* reenterSender(void* unused) {
    (void)unused;
    __atomic_store_n(&g_senderTid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    while (!stopping()) {
        const int32_t status = sendEvent(PE_SELECT_2, 0, "from the sender");
        if (status != PE_OK && status != PE_STOPPING) __atomic_add_fetch(&g_senderOther, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static void* reenterKicker(void* unused) {
    (void)unused;
    pid_t tid = 0;
    while (!stopping() && (tid = __atomic_load_n(&g_senderTid, __ATOMIC_ACQUIRE)) == 0) sched_yield();
    int reported = 0;
    const struct timespec pause = {0, 20000};
    while (!stopping()) {
        syscall(SYS_tgkill, getpid(), tid, REENTER_SIGNAL);
        nanosleep(&pause, NULL);
        const unsigned long refused = __atomic_load_n(&g_handlerStatus[PE_REENTERED + 1], __ATOMIC_RELAXED);
        if (!reported && refused >= 100) {
            reported = 1;
            writeWhole("reentered", "100\n", 0);
        }
    }
    return NULL;
}

static void startReenter(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = reenterHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(REENTER_SIGNAL, &action, NULL);
    startThread(reenterSender);
    startThread(reenterKicker);
}

static void reportReenter(void) {
    char text[512];
    snprintf(text, sizeof text, "ok=%lu reentered=%lu stopping=%lu handlerOther=%lu senderOther=%lu\n",
             g_handlerStatus[PE_OK + 1], g_handlerStatus[PE_REENTERED + 1], g_handlerStatus[PE_STOPPING + 1],
             g_handlerStatus[15] + g_handlerStatus[PE_NO_MEMORY + 1], g_senderOther);
    writeWhole("result", text, 0);
}

/* ---- fork: children that call FlatPluginEvent ---- */

#define FORK_CHILDREN 200
#define FORK_CHILD_SECONDS 5

static void* forkFlood(void* unused) {
    (void)unused;
    while (!stopping()) sendEvent(PE_SELECT_2, 0, "from the parent");
    return NULL;
}

static void* forkChildren(void* unused) {
    (void)unused;
    unsigned forked = 0, ok = 0, hung = 0, other = 0;
    for (int i = 0; i < FORK_CHILDREN && !stopping(); ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const int32_t status = sendEvent(PE_SELECT_2, 0, "from a child");
            _exit(status == PE_FORKED_CHILD ? 10 : status == PE_OK ? 20 : 30);
        }
        if (child < 0) {
            ++other;
            continue;
        }
        int waited = 0, code = -1;
        const struct timespec pause = {0, 1000000};
        for (int ms = 0; ms < FORK_CHILD_SECONDS * 1000; ++ms) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                waited = 1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            nanosleep(&pause, NULL);
        }
        if (!waited) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, NULL, 0);
        } else if (code == 10) {
            ++forked;
        } else if (code == 20) {
            ++ok;
        } else {
            ++other;
        }
    }
    char text[256];
    snprintf(text, sizeof text, "children=%d forked=%u ok=%u hung=%u other=%u\n", FORK_CHILDREN, forked, ok,
             hung, other);
    writeWhole("result", text, 0);
    return NULL;
}

/* ---- gate: a reply that waits at a gate that never opens ---- */

#define GATE_COOKIE 77u
static pid_t g_readTid;
static int g_secondReplySent;

/* The thread `tid` of this process is asleep (in the kernel, waiting). */
static int asleep(pid_t tid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = 0;
    const char* end = strrchr(text, ')');
    return end != NULL && end[1] == ' ' && end[2] == 'S';
}

static void* gateRequester(void* unused) {
    (void)unused;
    _PlugInEvent request;
    memset(&request, 0, sizeof request);
    request.size = sizeof request;
    request.version = 1;
    request.sourceId = 0;
    request.replyCookie = GATE_COOKIE;
    request.flags = PE_SELECT_2;
    request.eventClass = 0x2;
    PlugInEventResult result = {sizeof result, 1, STATUS_NOT_WRITTEN};
    g_send(&request, &result);
    char text[128];
    snprintf(text, sizeof text, "request=%d\n", (int)result.status);
    writeWhole("calls", text, 1);
    /* The Read's second reply is inside FlatPluginEvent, asleep at the gate. */
    while (!stopping()) {
        const pid_t tid = __atomic_load_n(&g_readTid, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&g_secondReplySent, __ATOMIC_ACQUIRE) && tid != 0 && asleep(tid)) break;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    if (stopping()) return NULL;
    _PlugInEvent cancel = request;
    cancel.flags = PE_CANCEL;
    result.status = STATUS_NOT_WRITTEN;
    g_send(&cancel, &result);
    snprintf(text, sizeof text, "cancel=%d\n", (int)result.status);
    writeWhole("calls", text, 1);
    return NULL;
}

static void gateRead(const PlugInReadIn* in) {
    if (in->replyCookie != GATE_COOKIE) return;
    __atomic_store_n(&g_readTid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
    const int32_t first = sendEvent(PE_SELECT_2, GATE_COOKIE, "first reply");
    __atomic_store_n(&g_secondReplySent, 1, __ATOMIC_RELEASE);
    const int32_t second = sendEvent(PE_SELECT_2, GATE_COOKIE, "second reply");
    char text[128];
    snprintf(text, sizeof text, "first=%d second=%d\n", (int)first, (int)second);
    writeWhole("result", text, 0);
}

/* ---- signals: a plugin that takes the service's signals ---- */

static void ownHandler(int sig) { (void)sig; }

static void takeSignals(void) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ownHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, NULL);
    sigaction(SIGUSR1, &action, NULL);
    writeWhole("result", "taken=1\n", 0);
}

/* ---- busyread, reader, requester: one plugin's Reads that never return ---- */

#define BUSY_REQUESTS 1000
#define PACED_REQUESTS 100

static int32_t sendRequest(uint32_t flags) {
    _PlugInEvent request;
    memset(&request, 0, sizeof request);
    request.size = sizeof request;
    request.version = 1;
    request.flags = flags;
    request.eventClass = 0x2;
    request.data = (void*)"q";
    request.length = 1;
    PlugInEventResult result = {sizeof result, 1, STATUS_NOT_WRITTEN};
    g_send(&request, &result);
    return result.status;
}

/* Bytes in reader.so.calls beside this copy. */
static long readerLog(void) {
    char path[4200];
    snprintf(path, sizeof path, "%s", g_path);
    char* slash = strrchr(path, '/');
    if (slash == NULL) return -1;
    snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "reader.so.calls");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const long size = lseek(fd, 0, SEEK_END);
    close(fd);
    return size;
}

/* Sends a request and waits until reader has logged its Read. */
static int32_t sendPaced(uint32_t flags) {
    const long before = readerLog();
    const int32_t status = sendRequest(flags);
    const struct timespec pause = {0, 200000};
    for (int i = 0; i < 50000 && !stopping() && readerLog() == before; ++i) nanosleep(&pause, NULL);
    return status;
}

static void* requester(void* unused) {
    (void)unused;
    unsigned firstOk = 0, firstBusy = 0, firstOther = 0, bothBusy = 0, bothOther = 0, readerOk = 0,
             readerOther = 0;
    for (int i = 0; i < BUSY_REQUESTS && !stopping(); ++i) {
        const int32_t status = sendRequest(PE_SELECT_2);
        firstOk += status == PE_OK;
        firstBusy += status == PE_PLUGIN_BUSY;
        firstOther += status != PE_OK && status != PE_PLUGIN_BUSY;
    }
    for (int i = 0; i < PACED_REQUESTS && !stopping(); ++i) {
        const int32_t status = sendPaced(PE_SELECT_2 | PE_SELECT_3);
        bothBusy += status == PE_PLUGIN_BUSY;
        bothOther += status != PE_PLUGIN_BUSY && status != PE_OK;
    }
    for (int i = 0; i < PACED_REQUESTS && !stopping(); ++i) {
        const int32_t status = sendPaced(PE_SELECT_3);
        readerOk += status == PE_OK;
        readerOther += status != PE_OK;
    }
    char text[256];
    snprintf(text, sizeof text,
             "firstOk=%u firstBusy=%u firstOther=%u bothBusy=%u bothOther=%u readerOk=%u "
             "readerOther=%u\n",
             firstOk, firstBusy, firstOther, bothBusy, bothOther, readerOk, readerOther);
    writeWhole("result", text, 0);
    return NULL;
}

/* One line, "<name> <call>", appended to stop.order beside the copy. */
static void logStopCall(const char* call) {
    char path[4200], line[4300];
    snprintf(path, sizeof path, "%s", g_path);
    char* slash = strrchr(path, '/');
    if (slash == NULL) return;
    snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "stop.order");
    snprintf(line, sizeof line, "%s %s\n", g_name, call);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

/* ---- entry points ---- */

PE_EXPORT int32_t Load(void* in, void* out) {
    findSelf();
    g_send = ((PlugInLoadIn*)in)->eventCallback;
    PlugInLoadOut* load = (PlugInLoadOut*)out;
    g_id = 0x7100u;
    for (const char* c = g_name; *c != '\0'; ++c) g_id = (g_id * 31u + (unsigned char)*c) & 0xFFFFFu;
    load->id = g_id;
    if (named("reader"))
        load->services[2] = 0x2;
    else
        load->services[1] = 0x2;
    const char* dash = strrchr(g_name, '-');
    if (dash != NULL && dash[1] >= '0' && dash[1] <= '9') load->watchdogServices = (uint32_t)(dash[1] - '0');
    load->acceptsWrite = named("gate") || named("writehang");
    load->acceptsRead = named("gate") || named("busyread") || named("reader");
    return 0;
}

PE_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    if (named("reenter")) startReenter();
    if (named("fork")) {
        startThread(forkFlood);
        startThread(forkChildren);
    }
    if (named("gate")) startThread(gateRequester);
    if (named("signals")) takeSignals();
    if (named("writehang")) sendEvent(PE_SELECT_2, 0, "for the Write that never returns");
    if (named("requester")) startThread(requester);
    return 0;
}

PE_EXPORT int32_t Read(void* in, void* out) {
    (void)out;
    const PlugInReadIn* read = (const PlugInReadIn*)in;
    if (named("gate")) gateRead(read);
    if (read->data == NULL) return 0;
    if (named("reader")) writeWhole("calls", "Read\n", 1);
    if (named("busyread")) {
        writeWhole("calls", "Read\n", 1);
        hangForEver();
    }
    return 0;
}

PE_EXPORT int32_t Write(void* in, void* out) {
    if (named("gate")) ((PlugInWriteOut*)out)->keepData = 1;
    if (named("writehang")) {
        const PlugInWriteIn* write = (const PlugInWriteIn*)in;
        writeWhole("calls", "Write\n", 1);
        readForEver((const volatile unsigned char*)write->data, write->length);
    }
    return 0;
}

PE_EXPORT int32_t IOCTL(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

PE_EXPORT int32_t Seek(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

PE_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    writeWhole("calls", "Close\n", 1);
    logStopCall("Close");
    if (named("closehang")) hangForEver();
    stopThreads();
    if (named("reenter")) reportReenter();
    return 0;
}

PE_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    writeWhole("calls", "Unload\n", 1);
    logStopCall("Unload");
    if (named("unloadhang")) hangForEver();
    return 0;
}
