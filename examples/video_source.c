/* SPDX-License-Identifier: MIT */
/*
 * video_source: a synthetic camera that sends video events at a set rate.
 *
 * It shows:
 *   - a plugin's own thread, started in Open and ended (joined) in Close: the
 *     service releases the library after Unload, so no code of the plugin
 *     may still run then;
 *   - what makes an event a video event: PE_SELECT_1 in flags and
 *     PE_VIDEO_CLASS in eventClass. Such events pass the service's video
 *     admission: a source is taken only from an event with startMark 1 on,
 *     and for at most PE_FRAMES_PER_START events after it;
 *   - reading PlugInEventResult.status after every FlatPluginEvent and
 *     reacting: PE_NOT_ADMITTED, PE_FRAME_LIMIT and PE_THROTTLED all mean "the
 *     service has forgotten this source", so the next event carries a start
 *     mark again (a real encoder would wait for its next key frame);
 *     PE_STOPPING means the service is going down: stop sending.
 *
 * Each event carries a short text "frame N" as data, which the event logger
 * prints; the body holds the frame number in its first four bytes.
 *
 * Settings (environment VRV_VIDEO_SOURCE_<KEY>, or video_source.conf beside
 * the .so):
 *   rate            events per second, default 5
 *   gop             start mark every this many events (a key frame interval);
 *                   0, the default: only the first event and after refusals
 *   report          seconds between counter lines, default 1
 *   unmarked_start  1: the very first event has no start mark, to show the
 *                   refusal PE_NOT_ADMITTED and the restart; default 0
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include <vurevevuvo/plugin.h>

#include "support/example_support.h"

#define WHO "video_source"
#define VIDEO_SOURCE_ID 0x00010001u
/* The class of this camera's events: the video bit and a stream number. With
 * the Write rule the match word is 0x02000001, which a recorder plugin's
 * PE_SELECT_1 mask must contain to take these events by Write. */
#define VIDEO_EVENT_CLASS (PE_VIDEO_CLASS | 0x1u)

struct counters {
    unsigned long sent;
    unsigned long taken;
    unsigned long not_admitted;
    unsigned long frame_limit;
    unsigned long throttled;
    unsigned long stopping;
    unsigned long other;
    unsigned long start_marks; /* start-marked events that were taken */
    unsigned long restarts;    /* start marks sent because of a refusal */
};

static struct {
    PlugInEventCallback send;
    long rate;
    long gop;
    long report;
    long unmarked_start;
    pthread_t thread;
    int thread_running;
    atomic_bool stop;
    struct counters total; /* written by the thread; read in Close after join */
} g;

static unsigned long refused(const struct counters* c) {
    return c->not_admitted + c->frame_limit + c->throttled + c->stopping + c->other;
}

static void report_line(const char* what, const struct counters* c) {
    ex_log(WHO,
           "%s: sent %lu, taken %lu, refused %lu (not admitted %lu, frame limit %lu, throttled %lu, "
           "stopping %lu), start marks taken %lu, restarts %lu",
           what, c->sent, c->taken, refused(c), c->not_admitted, c->frame_limit, c->throttled, c->stopping,
           c->start_marks, c->restarts);
}

/* Sends one frame; returns the status the service gave it. */
static int32_t send_frame(uint32_t frame, int start_mark) {
    char text[32];
    int length = snprintf(text, sizeof text, "frame %u", frame);
    PlugInEvent event = PE_RECORD_INIT(PlugInEvent);
    event.data = text; /* the service copies it before FlatPluginEvent returns */
    event.length = (uint32_t)length;
    event.sourceId = VIDEO_SOURCE_ID;
    event.flags = PE_SELECT_1;
    event.eventClass = VIDEO_EVENT_CLASS;
    memcpy(event.body, &frame, sizeof frame);
    event.startMark = start_mark ? PE_START_MARK : 0;
    PlugInEventResult result = PE_RECORD_INIT(PlugInEventResult);
    g.send(&event, &result);
    return result.status;
}

static void* camera_thread(void* unused) {
    (void)unused;
    const int64_t period_ms = 1000 / g.rate > 0 ? 1000 / g.rate : 1;
    int need_mark = !g.unmarked_start;
    int after_refusal = 0;
    long since_mark = 0;
    uint32_t frame = 0;
    struct counters last_report = g.total;
    int64_t next = ex_now_ms();
    int64_t next_report = next + g.report * 1000;

    while (!atomic_load(&g.stop)) {
        int marked = need_mark || (g.gop > 0 && since_mark >= g.gop);
        int32_t status = send_frame(++frame, marked);
        ++g.total.sent;
        switch (status) {
            case PE_OK:
                ++g.total.taken;
                if (marked) {
                    ++g.total.start_marks;
                    if (after_refusal) ++g.total.restarts;
                    since_mark = 0;
                }
                ++since_mark;
                need_mark = 0;
                after_refusal = 0;
                break;
            case PE_NOT_ADMITTED:
            case PE_FRAME_LIMIT:
            case PE_THROTTLED:
                if (status == PE_NOT_ADMITTED) ++g.total.not_admitted;
                if (status == PE_FRAME_LIMIT) ++g.total.frame_limit;
                if (status == PE_THROTTLED) ++g.total.throttled;
                /* Say so once per refusal streak, not for every frame. */
                if (!after_refusal) {
                    ex_log(WHO, "frame %u refused with %s: the next frame carries a start mark", frame,
                           pe_status_name(status));
                }
                need_mark = 1;
                after_refusal = 1;
                break;
            case PE_STOPPING:
                ++g.total.stopping;
                ex_log(WHO, "frame %u refused with PE_STOPPING: the service is stopping, no more frames",
                       frame);
                atomic_store(&g.stop, 1);
                break;
            default: /* PE_NO_MEMORY: nothing was taken; start again cleanly */
                ++g.total.other;
                need_mark = 1;
                after_refusal = 1;
                break;
        }

        int64_t now = ex_now_ms();
        if (now >= next_report) {
            struct counters c = g.total;
            ex_log(WHO, "last %ld s: taken %lu (%.1f/s), refused %lu; total taken %lu, refused %lu", g.report,
                   c.taken - last_report.taken, (double)(c.taken - last_report.taken) / (double)g.report,
                   refused(&c) - refused(&last_report), c.taken, refused(&c));
            last_report = c;
            next_report += g.report * 1000;
        }
        /* Fixed deadlines keep the rate even when a send takes a while. */
        next += period_ms;
        ex_sleep_ms((long)(next - ex_now_ms()));
    }
    return NULL;
}

EX_EXPORT int32_t Load(void* in_record, void* out_record) {
    const PlugInLoadIn* in = in_record;
    PlugInLoadOut* out = out_record;
    g.send = in->eventCallback; /* keep it: this is how the plugin sends */
    out->id = VIDEO_SOURCE_ID;
    /* A pure source: no masks, so no Write or request Read reaches it. */
    g.rate = ex_setting(WHO, "rate", 5);
    g.gop = ex_setting(WHO, "gop", 0);
    g.report = ex_setting(WHO, "report", 1);
    g.unmarked_start = ex_setting(WHO, "unmarked_start", 0);
    if (g.rate < 1 || g.rate > 1000 || g.report < 1 || g.gop < 0) {
        ex_log(WHO, "Load: bad settings (rate %ld, gop %ld, report %ld): refusing the load", g.rate, g.gop,
               g.report);
        out->error = 1;
        return -1;
    }
    if (g.gop > 0) {
        ex_log(WHO, "Load: ID 0x%08X, %ld frames/s, a start mark every %ld frames", out->id, g.rate, g.gop);
    } else {
        ex_log(WHO, "Load: ID 0x%08X, %ld frames/s, start marks on the first frame and after refusals",
               out->id, g.rate);
    }
    return 0;
}

EX_EXPORT int32_t Open(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    atomic_store(&g.stop, 0);
    if (pthread_create(&g.thread, NULL, camera_thread, NULL) != 0) {
        ex_log(WHO, "Open: could not start the camera thread");
        return -1; /* shown as OpenCode in the status document */
    }
    g.thread_running = 1;
    ex_log(WHO, "Open: camera thread started");
    return 0;
}

EX_EXPORT int32_t Close(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    atomic_store(&g.stop, 1);
    if (g.thread_running) {
        pthread_join(g.thread, NULL);
        g.thread_running = 0;
    }
    report_line("Close", &g.total);
    return 0;
}

EX_EXPORT int32_t Unload(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    return 0;
}
