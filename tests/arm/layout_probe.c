/* SPDX-License-Identifier: MIT */
/*
 * A plugin that checks, from the inside, that the running service lays out
 * every record the way a plugin built for this target expects: it reads and
 * writes the records at literal byte offsets (the 32-bit figures on a 32-bit
 * target, the natural-alignment ones on a 64-bit host), never through the
 * header's structures, so a service built with a wrong layout is caught.
 * It is built from the boundary header alone.
 *
 * In Open it sends itself one event of each kind, so that every entry point
 * is called with real data. It appends one line per check to the file named
 * by VRV_PROBE_REPORT: "ok NAME" or "FAIL NAME: what", and "ready" once every
 * call that its own events cause has been checked. The calls the service
 * makes on its own (the start-up Read, its XML documents) are checked when
 * they come. Close and Unload report last.
 */
#include <vurevevuvo/plugin.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Picks one of two literal offsets by the size of a pointer, as a constant that can also size an
   array. A field after a pointer, or a pointer itself, moves between the two: AT(12, 16) is 12
   with 4-byte pointers, but 16 with 8-byte ones, since the pointer must start on a multiple of 8.
   Fields ahead of the first pointer need no AT. */
#define AT(p32, p64) (sizeof(void*) == 4 ? (size_t)(p32) : (size_t)(p64))

#define PROBE_ID 0x51000u
#define OTHER_ID 0x51001u
#define PROBE_CLASS PE_TEXT_CLASS /* Write match 0x02000002, request match 0x00800002 */
/* The two match values named above, combined: 0x02000002 | 0x00800002. */
#define PROBE_MASK 0x02800002u
#define REQUEST_COOKIE 0x5EEDu

static const char k_write[] = "probe write";
static const char k_control[] = "probe control";
static const char k_targeted[] = "probe targeted";
static const char k_request[] = "probe request";
/* Only the first 13 characters of a status document; IOCTL compares it as a prefix, never as the
   whole text. */
static const char k_status[] = "<?xml ?><Kolt";

enum {
    SEEN_LOAD = 1 << 0,
    SEEN_START = 1 << 1,
    SEEN_STARTUP_READ = 1 << 2,
    SEEN_OPEN = 1 << 3,
    SEEN_WRITE = 1 << 4,
    SEEN_TARGETED = 1 << 5,
    SEEN_STATUS = 1 << 6,
    SEEN_CONTROL = 1 << 7,
    SEEN_REQUEST_READ = 1 << 8,
    /* Leaves out SEEN_STARTUP_READ and SEEN_STATUS, so "ready" does not wait for either; their
       checks still report when those calls come. */
    SEEN_ALL = SEEN_LOAD | SEEN_START | SEEN_OPEN | SEEN_WRITE | SEEN_TARGETED | SEEN_CONTROL | SEEN_REQUEST_READ
};

/* Guards s_seen and s_failed. It is not recursive and is held only inside finish, so no call into
   the service is made with it locked. */
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned s_seen;
static int s_failed;
/* Set by Load once its checks pass, and used by sendEvent; Load must therefore succeed before Open
   sends anything. */
static PlugInEventCallback s_send;

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

/* Appends one line to the report file, or does nothing when the variable is unset. The file is
   opened anew for each line, so no descriptor is kept between calls. */
static void report(const char* format, ...) {
    const char* path = getenv("VRV_PROBE_REPORT");
    if (path == NULL) return;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    /* vsnprintf returns the length the full text would have had, so a long message must be cut
       here. The text holds at most 510 characters, and the newline then takes index 510, in place
       of the terminator. */
    if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    /* The line goes out in a single write on an O_APPEND descriptor, so that lines reported by
       different threads are not mixed. */
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

/* Goes through memcpy because a record is only a run of bytes here: reading through a cast pointer
   would depend on its alignment and type. */
static uint32_t u32(const void* record, size_t offset) {
    uint32_t v;
    memcpy(&v, (const unsigned char*)record + offset, sizeof v);
    return v;
}
static uint8_t u8(const void* record, size_t offset) { return ((const unsigned char*)record)[offset]; }
static void* ptr(const void* record, size_t offset) {
    void* p;
    memcpy(&p, (const unsigned char*)record + offset, sizeof p);
    return p;
}
static void put32(void* record, size_t offset, uint32_t v) {
    memcpy((unsigned char*)record + offset, &v, sizeof v);
}
static void put8(void* record, size_t offset, uint8_t v) { ((unsigned char*)record)[offset] = v; }
static void putPtr(void* record, size_t offset, const void* p) {
    memcpy((unsigned char*)record + offset, &p, sizeof p);
}

/* One call's checks: the first failure is kept and reported with the call's
 * name; a call without failure reports "ok". */
typedef struct Check {
    const char* name;
    /* Empty means that nothing has failed so far. Later failures are dropped, since the first
       wrong offset usually explains those after it. */
    char failure[256];
} Check;

static void expect32(Check* c, const char* field, size_t offset, uint32_t got, uint32_t want) {
    if (got != want && c->failure[0] == 0)
        snprintf(c->failure, sizeof c->failure, "%s at %zu is %u, expected %u", field, offset, got, want);
}
static void expectTrue(Check* c, const char* what, int ok) {
    if (!ok && c->failure[0] == 0) snprintf(c->failure, sizeof c->failure, "%s", what);
}
/* Checks the half-open range [from, to), so expectZeros(c, out, 8, 64) covers bytes 8 to 63 and
   the failure names the offending byte's offset. */
static void expectZeros(Check* c, const void* record, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) expect32(c, "zero byte", i, u8(record, i), 0);
}
/* The length must equal the text without its terminator. The bytes are compared only when the
   pointer is set and the lengths agree, so a wrong length never leads to a read past the data. */
static void expectData(Check* c, const void* data, uint32_t length, const char* text) {
    size_t want = strlen(text);
    expect32(c, "length", 0, length, (uint32_t)want);
    expectTrue(c, "data is null", data != NULL);
    if (data != NULL && length == want) expectTrue(c, "data differs", memcmp(data, text, want) == 0);
}

/* Ends a call's checks; `seen` is the readiness bit it earns when it passes. */
static int finish(Check* c, unsigned seen) {
    int ok = c->failure[0] == 0;
    pthread_mutex_lock(&s_lock);
    unsigned before = s_seen;
    if (!ok)
        s_failed = 1;
    else
        s_seen |= seen;
    int first = (before & seen) == 0 || seen == 0;
    /* True only for the call that completes SEEN_ALL. Both values are taken under the lock, so two
       threads finishing together cannot both report "ready". */
    int ready = !s_failed && (before & SEEN_ALL) != SEEN_ALL && (s_seen & SEEN_ALL) == SEEN_ALL;
    pthread_mutex_unlock(&s_lock);
    if (!ok)
        report("FAIL %s: %s", c->name, c->failure);
    else if (first)
        report("ok %s", c->name);
    if (ready) report("ready");
    return ok;
}

/* Builds an event at literal offsets and sends it; the outcome must be PE_OK. */
static void sendEvent(const char* name, uint32_t sourceId, uint32_t cookie, uint32_t flags,
                      const char* text) {
    /* The header takes 32 or 40 bytes, which leaves 152 for the body in either layout. */
    unsigned char event[AT(184, 192)];
    memset(event, 0, sizeof event);
    put32(event, 0, (uint32_t)sizeof event);
    put32(event, 4, 1);
    put32(event, 8, (uint32_t)strlen(text));
    putPtr(event, AT(12, 16), text);
    put32(event, AT(16, 24), sourceId);
    put32(event, AT(20, 28), cookie);
    put32(event, AT(24, 32), flags);
    put32(event, AT(28, 36), PROBE_CLASS);
    /* A pattern that Write recomputes: bytes 0, 1 and 2 are 3, 10 and 17, and the cast wraps at
       256, so index 37 gives 262, stored as 6. Neighbouring bytes always differ, so a body shifted
       by one byte is noticed. */
    for (size_t i = 0; i < PE_BODY_SIZE; ++i) put8(event, AT(32, 40) + i, (uint8_t)(i * 7 + 3));
    unsigned char result[12];
    put32(result, 0, 12);
    put32(result, 4, 1);
    /* A marker in the status field, so that a service which returns without filling it in fails
       the check below. */
    put32(result, 8, 0x7777u);
    Check c = {name, ""};
    int32_t rc = s_send((const _PlugInEvent*)(const void*)event, (PlugInEventResult*)(void*)result);
    expect32(&c, "FlatPluginEvent result", 0, (uint32_t)rc, 0);
    expect32(&c, "status", 8, u32(result, 8), PE_OK);
    finish(&c, 0);
}

/* The only entry point that refuses on a failed check: without a checked record the callback
   pointer could not be relied on. The others report and still return 0. The output record must be
   checked for zeros before the fields below are written into it. */
int32_t Load(void* in, void* out) {
    Check c = {"load", ""};
    expect32(&c, "in size", 0, u32(in, 0), (uint32_t)AT(16, 24));
    expect32(&c, "in version", 4, u32(in, 4), PE_LOAD_IN_VERSION);
    expectTrue(&c, "core is null", ptr(in, 8) != NULL);
    expectTrue(&c, "eventCallback is null", ptr(in, AT(12, 16)) != NULL);
    expect32(&c, "out size", 0, u32(out, 0), 64);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expectZeros(&c, out, 8, 64);
    if (!finish(&c, SEEN_LOAD)) {
        put32(out, 60, 1);
        return 1;
    }
    /* Copies the pointer's bytes, as ISO C defines no conversion between an object pointer and a
       function pointer. */
    memcpy(&s_send, (const unsigned char*)in + AT(12, 16), sizeof s_send);

    put32(out, 8, PROBE_ID);
    put32(out, 12 + 4 * 1, PROBE_MASK); /* services[1]: PE_SELECT_2 */
    put8(out, 52, 1);                   /* startThread */
    put8(out, 54, 1);                   /* acceptsRead */
    put8(out, 55, 1);                   /* acceptsWrite */
    return 0;
}

/* Reports its own record first, then sends the four events whose deliveries earn the remaining
   bits: the plain one comes back through Write, the control and targeted ones through IOCTL, and
   the one with a cookie through Read. */
int32_t Open(void* in, void* out) {
    Check c = {"open", ""};
    expect32(&c, "in size", 0, u32(in, 0), 20);
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expectZeros(&c, in, 8, 20);
    expect32(&c, "out size", 0, u32(out, 0), 16);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expectZeros(&c, out, 8, 16);
    finish(&c, SEEN_OPEN);

    sendEvent("send write", PROBE_ID, 0, PE_SELECT_2, k_write);
    sendEvent("send control", PROBE_ID, 0, PE_CONTROL, k_control);
    /* Carries OTHER_ID as its source, unlike the write and control events, which carry this
       plugin's own id. */
    sendEvent("send targeted", OTHER_ID, 0, PE_TARGETED | PE_SELECT_2, k_targeted);
    sendEvent("send request", 0, REQUEST_COOKIE, PE_SELECT_2, k_request);
    return 0;
}

/* Serves two kinds of call, told apart by the reply cookie: zero is the start-up Read, which must
   bring no data, and anything else must be the request sent by Open. On a 64-bit host the cookie
   ends at byte 36 and the record is padded to 40. */
int32_t Read(void* in, void* out) {
    Check c = {"read", ""};
    expect32(&c, "in size", 0, u32(in, 0), (uint32_t)AT(28, 40));
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expect32(&c, "zero", 8, u32(in, 8), 0);
    expect32(&c, "threaded", 12, u8(in, 12), 1);
    /* The flag at 12 is a single byte; the three after it are padding before the length at 16 and
       must be zero. */
    expectZeros(&c, in, 13, 16);
    expect32(&c, "out size", 0, u32(out, 0), 20);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expectZeros(&c, out, 8, 20);
    uint32_t length = u32(in, 16);
    void* data = ptr(in, AT(20, 24));
    uint32_t cookie = u32(in, AT(24, 32));
    if (cookie == 0) {
        c.name = "startup read";
        expect32(&c, "length", 16, length, 0);
        expectTrue(&c, "data is not null", data == NULL);
        finish(&c, SEEN_STARTUP_READ);
    } else {
        c.name = "request read";
        expect32(&c, "replyCookie", AT(24, 32), cookie, REQUEST_COOKIE);
        expectData(&c, data, length, k_request);
        finish(&c, SEEN_REQUEST_READ);
    }
    return 0;
}

/* Each field of the event built by sendEvent is expected 8 bytes further on, in both layouts: the
   source id moves from 16 to 24, or from 24 to 32, and the whole record grows from 184 to 192, or
   from 192 to 200. Only the event with k_write may arrive here. */
int32_t Write(void* in, void* out) {
    Check c = {"write", ""};
    expect32(&c, "in size", 0, u32(in, 0), (uint32_t)AT(192, 200));
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expect32(&c, "zero", 8, u32(in, 8), 0);
    expect32(&c, "threaded", 12, u8(in, 12), 0);
    expectZeros(&c, in, 13, 16);
    expect32(&c, "out size", 0, u32(out, 0), 24);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expectZeros(&c, out, 8, 24);
    expectData(&c, ptr(in, AT(20, 24)), u32(in, 16), k_write);
    expect32(&c, "sourceId", AT(24, 32), u32(in, AT(24, 32)), PROBE_ID);
    expect32(&c, "replyCookie", AT(28, 36), u32(in, AT(28, 36)), 0);
    expect32(&c, "flags", AT(32, 40), u32(in, AT(32, 40)), PE_SELECT_2);
    expect32(&c, "eventClass", AT(36, 44), u32(in, AT(36, 44)), PROBE_CLASS);
    for (size_t i = 0; i < PE_BODY_SIZE; ++i)
        expect32(&c, "body", AT(40, 48) + i, u8(in, AT(40, 48) + i), (uint8_t)(i * 7 + 3));
    finish(&c, SEEN_WRITE);
    return 0;
}

/* The input holds a nested block at 12, or at 16 on a 64-bit host, where the block's pointer
   raises its alignment to 8. Its four fields take 16 or 24 bytes, which gives the total of 28 or
   40. The check's name is settled only once the request is known. */
int32_t IOCTL(void* in, void* out) {
    uint32_t request = u32(in, 8);
    Check c = {"ioctl", ""};
    expect32(&c, "in size", 0, u32(in, 0), (uint32_t)AT(28, 40));
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expect32(&c, "block version", AT(16, 20), u32(in, AT(16, 20)), 1);
    expect32(&c, "out size", 0, u32(out, 0), 28);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expect32(&c, "out request", 8, u32(out, 8), request);
    expect32(&c, "out zero", 12, u32(out, 12), 0);
    expect32(&c, "keepData", 16, u32(out, 16), 0);
    expect32(&c, "out block size", 20, u32(out, 20), 8);
    expect32(&c, "out block version", 24, u32(out, 24), 1);
    uint32_t blockSize = u32(in, AT(12, 16));
    uint32_t length = u32(in, AT(20, 24));
    const char* data = (const char*)ptr(in, AT(24, 32));
    unsigned seen = 0;
    /* The start request declares a block of just size and version, 8 bytes, yet the record keeps
       its full size, so length and data can still be read and must be empty. */
    if (request == PE_IOCTL_START) {
        c.name = "ioctl start";
        expect32(&c, "block size", AT(12, 16), blockSize, 8);
        expect32(&c, "length", AT(20, 24), length, 0);
        expectTrue(&c, "data is not null", data == NULL);
        seen = SEEN_START;
    } else {
        expect32(&c, "block size", AT(12, 16), blockSize, (uint32_t)AT(16, 24));
        if (request == PE_IOCTL_CONTROL) {
            c.name = "ioctl control";
            expectData(&c, data, length, k_control);
            seen = SEEN_CONTROL;
        } else if (request == PE_IOCTL_TARGETED && data != NULL && length >= strlen(k_status) &&
                   memcmp(data, k_status, strlen(k_status)) == 0) {
            c.name = "ioctl status document";
            seen = SEEN_STATUS;
        } else if (request == PE_IOCTL_TARGETED) {
            c.name = "ioctl targeted";
            expectData(&c, data, length, k_targeted);
            seen = SEEN_TARGETED;
        } else {
            /* Reached only with a request that is none of the three, so this comparison always
               fails and puts the unexpected number in the report. */
            expect32(&c, "request", 8, request, PE_IOCTL_TARGETED);
        }
    }
    finish(&c, seen);
    return 0;
}

/* No pointers in either record, so the same offsets hold on both targets. */
int32_t Close(void* in, void* out) {
    Check c = {"close", ""};
    expect32(&c, "in size", 0, u32(in, 0), 12);
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expect32(&c, "in zero", 8, u32(in, 8), 0);
    expect32(&c, "out size", 0, u32(out, 0), 12);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expect32(&c, "out zero", 8, u32(out, 8), 0);
    finish(&c, 0);
    return 0;
}

int32_t Unload(void* in, void* out) {
    Check c = {"unload", ""};
    expect32(&c, "in size", 0, u32(in, 0), 8);
    expect32(&c, "in version", 4, u32(in, 4), 1);
    expect32(&c, "out size", 0, u32(out, 0), 12);
    expect32(&c, "out version", 4, u32(out, 4), 1);
    expect32(&c, "out zero", 8, u32(out, 8), 0);
    /* With no readiness bit, as in Close, the result is always reported, even after "ready" has
       been written. */
    finish(&c, 0);
    return 0;
}
