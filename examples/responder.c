/* SPDX-License-Identifier: MIT */
/*
 * responder: answers requests with a series of replies that carry data.
 *
 * It shows:
 *   - acceptsRead and a services mask for the request class: every matching
 *     request starts a Read of this plugin on a thread of its own (several
 *     may run at once), and once at start-up the service makes one Read with
 *     replyCookie 0 and no data;
 *   - replies: events sent from inside the request's Read, on its thread,
 *     carrying the Read's replyCookie. A reply with data passes the reply
 *     gate only when the data of the previous reply has been released by
 *     everyone who received it, so FlatPluginEvent may block here: the
 *     receiver paces the sender, and no reply data piles up;
 *   - PE_NO_WAITER: the requester cancelled (or the cookie is not one of a
 *     running request Read); stop replying and return;
 *   - Close waiting for Reads that are still running, because the service
 *     does not wait for them and releases the library after Unload.
 *
 * The request's data is text; the first number in it is the number of
 * replies wanted (default 3, at most 100).
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vurevevuvo/plugin.h>

#include "request_reply.h"
#include "support/example_support.h"

#define WHO "responder"

static struct {
    PlugInEventCallback send;
    atomic_int running_reads;
    atomic_bool closing;
    atomic_ulong replies_taken;
    atomic_ulong replies_refused;
} g;

/* The number of replies asked for: the first decimal number in the text. */
static long replies_wanted(const char* data, uint32_t length) {
    char text[64];
    size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    for (char* p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            long count = strtol(p, NULL, 10);
            return count < 1 ? 1 : count > 100 ? 100 : count;
        }
    }
    return 3;
}

static void answer(const PlugInReadIn* in) {
    long count = in->data ? replies_wanted(in->data, in->length) : 3;
    ex_log(WHO, "Read: request cookie 0x%X, %u bytes \"%.*s\": sending %ld replies", in->replyCookie,
           in->length, (int)in->length, in->data ? (const char*)in->data : "", count);
    for (long k = 1; k <= count && !atomic_load(&g.closing); ++k) {
        char text[96];
        int length = snprintf(text, sizeof text, "reply %ld of %ld", k, count);
        PlugInEvent reply = PE_RECORD_INIT(PlugInEvent);
        reply.sourceId = RESPONDER_ID;
        reply.replyCookie = in->replyCookie; /* this makes it a reply */
        reply.flags = RR_SELECT;
        reply.eventClass = RR_REPLY_CLASS;
        reply.data = text;
        reply.length = (uint32_t)length;
        PlugInEventResult result = PE_RECORD_INIT(PlugInEventResult);
        int64_t before = ex_now_ms();
        g.send(&reply, &result); /* may wait at the reply gate */
        long waited = (long)(ex_now_ms() - before);
        if (result.status != PE_OK) {
            atomic_fetch_add(&g.replies_refused, 1);
            ex_log(WHO, "reply %ld of %ld refused with %s%s", k, count, pe_status_name(result.status),
                   result.status == PE_NO_WAITER ? ": the request was cancelled, stopping" : ", stopping");
            return;
        }
        atomic_fetch_add(&g.replies_taken, 1);
        ex_log(WHO, "reply %ld of %ld taken after %ld ms at the reply gate", k, count, waited);
    }
    ex_log(WHO, "Read for cookie 0x%X done", in->replyCookie);
}

EX_EXPORT int32_t Load(void* in_record, void* out_record) {
    const PlugInLoadIn* in = in_record;
    PlugInLoadOut* out = out_record;
    g.send = in->eventCallback;
    out->id = RESPONDER_ID;
    out->services[RR_MASK_INDEX] = RR_REQUEST_CLASS;
    out->acceptsRead = 1;
    /* Close order is by descending watchdogServices (services[5]); 0 lets the
     * requester, with 1, close first and give back what it holds. */
    ex_log(WHO, "Load: ID 0x%08X, takes requests of class 0x%08X on PE_SELECT_2", out->id, RR_REQUEST_CLASS);
    return 0;
}

EX_EXPORT int32_t Read(void* in_record, void* out_record) {
    const PlugInReadIn* in = in_record;
    (void)out_record;
    atomic_fetch_add(&g.running_reads, 1);
    if (in->replyCookie == 0 && !in->data) {
        ex_log(WHO, "Read: start-up Read (no cookie, no data)");
    } else if (in->replyCookie == 0) {
        ex_log(WHO, "Read: request without a cookie, so no replies: %u bytes", in->length);
    } else {
        answer(in);
    }
    atomic_fetch_sub(&g.running_reads, 1);
    return 0;
}

EX_EXPORT int32_t Close(void* in_record, void* out_record) {
    (void)in_record;
    (void)out_record;
    atomic_store(&g.closing, 1);
    /* A Read blocked at the reply gate ends when its previous reply is
     * released (the requester does so in its Close, which runs first). */
    for (int i = 0; i < 300 && atomic_load(&g.running_reads) > 0; ++i) ex_sleep_ms(10);
    if (atomic_load(&g.running_reads) > 0) {
        ex_log(WHO, "Close: %d Read calls still running", atomic_load(&g.running_reads));
    }
    ex_log(WHO, "Close: replies taken %lu, refused %lu", (unsigned long)atomic_load(&g.replies_taken),
           (unsigned long)atomic_load(&g.replies_refused));
    return 0;
}
