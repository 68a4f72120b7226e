/* SPDX-License-Identifier: MIT */
/*
 * requester: asks for replies, keeps each reply's buffer for a while on a
 * thread of its own, gives it back with PE_RELEASE, and cancels.
 *
 * It shows:
 *   - a request: sourceId 0, a cookie of the sender's choosing, selector bits
 *     and a class that the responder's mask takes. It starts a Read on every
 *     matching plugin with acceptsRead;
 *   - receiving replies by Write and keeping the data: setting keepData in
 *     PlugInWriteOut keeps the service's buffer alive after Write returns
 *     (here it is handed to a worker thread), until a PE_RELEASE event for it.
 *     While it is kept, the responder's next reply with data waits at the
 *     reply gate, so the time the worker holds a buffer paces the replies;
 *   - a cancel: sourceId 0, the cookie, flags exactly PE_CANCEL. Replies sent
 *     after it are refused with PE_NO_WAITER. A reply that was already
 *     waiting at the gate when the cancel came may still arrive;
 *   - Close ending the worker thread and releasing whatever is still kept.
 *
 * Settings (environment VRV_REQUESTER_<KEY>, or requester.conf beside the
 * .so):
 *   delay_ms      time from Open to the first request, default 1000
 *   replies       number of replies asked for, default 5
 *   cancel_after  cancel once this many replies came (0: never), default 3
 *   hold_ms       how long the worker keeps each reply's buffer, default 300
 *   interval_ms   time between requests; 0, the default: only one request
 */
/* clock_gettime, nanosleep */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vurevevuvo/plugin.h>

#include "request_reply.h"
#include "support/example_support.h"

#define WHO "requester"
#define MAX_KEPT 16
#define FIRST_COOKIE 0xC0DE0001u

struct kept {
    void* data;
    uint32_t length;
    uint32_t cookie;
};

static struct {
    PlugInEventCallback send;
    long delay_ms, replies, cancel_after, hold_ms, interval_ms;
    pthread_t worker;
    int worker_running;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    /* Guarded by lock: */
    int stop;
    struct kept queue[MAX_KEPT];
    int queued;
    uint32_t cookie; /* of the request in progress, 0 when none */
    long received;   /* replies of that request */
    int cancelled;   /* that request was cancelled */
    unsigned long kept_total, released_total, after_cancel;
} g = {.lock = PTHREAD_MUTEX_INITIALIZER};

static int32_t send_event(PlugInEvent* event) {
    PlugInEventResult result = PE_RECORD_INIT(PlugInEventResult);
    g.send(event, &result);
    return result.status;
}

static void send_request(uint32_t cookie) {
    char text[64];
    int length = snprintf(text, sizeof text, "send %ld replies", g.replies);
    PlugInEvent request = PE_RECORD_INIT(PlugInEvent);
    request.sourceId = 0; /* 0 makes it a request */
    request.replyCookie = cookie;
    request.flags = RR_SELECT;
    request.eventClass = RR_REQUEST_CLASS;
    request.data = text;
    request.length = (uint32_t)length;
    int32_t status = send_event(&request);
    ex_log(WHO, "request cookie 0x%X \"%s\" sent: %s", cookie, text, pe_status_name(status));
}

static void send_cancel(uint32_t cookie) {
    PlugInEvent cancel = PE_RECORD_INIT(PlugInEvent);
    cancel.replyCookie = cookie;
    cancel.flags = PE_CANCEL; /* exactly this value, with sourceId 0 */
    int32_t status = send_event(&cancel);
    ex_log(WHO, "cancel of cookie 0x%X sent: %s", cookie, pe_status_name(status));
}

static void release(void* data) {
    PlugInEvent release_event = PE_RECORD_INIT(PlugInEvent);
    release_event.sourceId = REQUESTER_ID; /* the holder: our own ID */
    release_event.flags = PE_RELEASE;      /* exactly this value */
    release_event.data = data;
    int32_t status = send_event(&release_event);
    if (status != PE_OK) ex_log(WHO, "release refused: %s", pe_status_name(status));
}

/* Worker: reads kept buffers on its own thread, then gives them back; sends
 * the requests and the cancel. */
static void* worker_thread(void* unused) {
    (void)unused;
    int64_t next_request = ex_now_ms() + g.delay_ms;
    uint32_t next_cookie = FIRST_COOKIE;
    pthread_mutex_lock(&g.lock);
    while (!g.stop) {
        if (g.queued > 0) {
            struct kept item = g.queue[0];
            memmove(&g.queue[0], &g.queue[1], sizeof g.queue[0] * (size_t)--g.queued);
            int cancel_now =
                !g.cancelled && g.cancel_after > 0 && g.received >= g.cancel_after && item.cookie == g.cookie;
            if (cancel_now) g.cancelled = 1;
            pthread_mutex_unlock(&g.lock);

            /* The buffer is still valid here, on another thread, after Write
             * has returned: that is what keepData bought. */
            ex_log(WHO, "worker has \"%.*s\" (cookie 0x%X), keeping it %ld ms", (int)item.length,
                   (const char*)item.data, item.cookie, g.hold_ms);
            if (cancel_now) send_cancel(item.cookie);
            ex_sleep_ms(g.hold_ms);
            /* Last look: after the release the buffer may be freed at once. */
            ex_log(WHO, "worker releases \"%.*s\"", (int)item.length, (const char*)item.data);
            release(item.data);
            pthread_mutex_lock(&g.lock);
            ++g.released_total;
            continue;
        }
        int64_t now = ex_now_ms();
        if (next_request != 0 && now >= next_request) {
            g.cookie = next_cookie++;
            g.received = 0;
            g.cancelled = 0;
            uint32_t cookie = g.cookie;
            next_request = g.interval_ms > 0 ? now + g.interval_ms : 0;
            pthread_mutex_unlock(&g.lock);
            send_request(cookie);
            pthread_mutex_lock(&g.lock);
            continue;
        }
        /* Nothing to do until a reply is kept, Close comes or the next
         * request is due: sleep until then, not in slices. */
        if (next_request == 0) {
            pthread_cond_wait(&g.wake, &g.lock);
        } else {
            struct timespec until = {(time_t)(next_request / 1000), (long)(next_request % 1000) * 1000000L};
            pthread_cond_timedwait(&g.wake, &g.lock, &until);
        }
    }
    pthread_mutex_unlock(&g.lock);
    return NULL;
}

EX_EXPORT int32_t Load(void* in_record, void* out_record) {
    const PlugInLoadIn* in = in_record;
    PlugInLoadOut* out = out_record;
    g.send = in->eventCallback;
    out->id = REQUESTER_ID;
    out->services[RR_MASK_INDEX] = RR_REPLY_CLASS;
    out->acceptsWrite = 1;
    out->watchdogServices = 1; /* closed before the responder (which has 0) */
    g.delay_ms = ex_setting(WHO, "delay_ms", 1000);
    g.replies = ex_setting(WHO, "replies", 5);
    g.cancel_after = ex_setting(WHO, "cancel_after", 3);
    g.hold_ms = ex_setting(WHO, "hold_ms", 300);
    g.interval_ms = ex_setting(WHO, "interval_ms", 0);
    /* The worker's waits end at times of ex_now_ms(), the monotonic clock,
     * so that setting the system time moves no request. */
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g.wake, &attr);
    pthread_condattr_destroy(&attr);
    ex_log(WHO,
           "Load: ID 0x%08X, takes replies of class 0x%08X by Write; asks for %ld replies, cancels after %ld",
           out->id, RR_REPLY_CLASS, g.replies, g.cancel_after);
    return 0;
}

EX_EXPORT int32_t Open(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    if (pthread_create(&g.worker, NULL, worker_thread, NULL) != 0) return -1;
    g.worker_running = 1;
    return 0;
}

EX_EXPORT int32_t Write(void* in_record, void* out_record) {
    const PlugInWriteIn* in = in_record;
    PlugInWriteOut* out = out_record;
    if (in->eventClass != RR_REPLY_CLASS || in->replyCookie == 0 || !in->data) return 0;
    pthread_mutex_lock(&g.lock);
    if (in->replyCookie == g.cookie) {
        ++g.received;
        if (g.cancelled) ++g.after_cancel;
    }
    ex_log(WHO, "Write: reply from 0x%08X cookie 0x%X \"%.*s\"%s: keeping the buffer", in->sourceId,
           in->replyCookie, (int)in->length, (const char*)in->data,
           g.cancelled ? " (after the cancel: it was already waiting at the gate)" : "");
    if (g.queued < MAX_KEPT && !g.stop) {
        g.queue[g.queued++] = (struct kept){in->data, in->length, in->replyCookie};
        ++g.kept_total;
        out->keepData = 1; /* the service keeps the buffer until our PE_RELEASE */
        pthread_cond_signal(&g.wake);
    }
    pthread_mutex_unlock(&g.lock);
    return 0;
}

EX_EXPORT int32_t Close(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    pthread_mutex_lock(&g.lock);
    g.stop = 1;
    pthread_cond_signal(&g.wake);
    pthread_mutex_unlock(&g.lock);
    if (g.worker_running) pthread_join(g.worker, NULL);
    g.worker_running = 0;
    /* Give back what the worker had not got to yet: a kept buffer stays
     * allocated until its holder releases it. */
    for (int i = 0; i < g.queued; ++i) {
        release(g.queue[i].data);
        ++g.released_total;
    }
    g.queued = 0;
    ex_log(WHO, "Close: replies kept %lu, released %lu, arrived after the cancel %lu", g.kept_total,
           g.released_total, g.after_cancel);
    return 0;
}

EX_EXPORT int32_t Unload(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    pthread_cond_destroy(&g.wake);
    return 0;
}
