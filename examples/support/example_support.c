/* SPDX-License-Identifier: MIT */
/* Helpers of the example plugins; see example_support.h. */
#define _GNU_SOURCE
#include "example_support.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <vurevevuvo/plugin.h>

/* Gives plugin code line logging, numeric settings, a millisecond clock and sleep, and a readable
   view of raw event data. A log line is built in a local buffer and then goes either to syslog or
   to standard error. A setting lookup asks the environment first and then a conf file beside the
   library, whose directory dladdr finds. Both lookup steps write the caller's value only on
   success, so a failed step simply falls through to the next one and at last to the fallback. */
void ex_log(const char* who, const char* fmt, ...) {
    char line[8192];
    int n = snprintf(line, sizeof line, "[%s] ", who);
    if (n < 0) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, args);
    va_end(args);

    const char* to_syslog = getenv("VRV_EXAMPLES_SYSLOG");
    if (to_syslog && strcmp(to_syslog, "1") == 0) {
        syslog(LOG_INFO, "%s", line);
        return;
    }
    size_t len = strlen(line);
    if (len + 1 < sizeof line) {
        line[len++] = '\n';
    } else {
        /* A line that fills the buffer gives up its last character for the line feed. No
           terminator is needed after it, because write goes by length. */
        line[len - 1] = '\n';
    }
    /* One write per line: stderr is unbuffered, but fprintf may still split. */
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}

/* The directory of the .so this code is linked into, found through the
 * address of one of its own objects. */
static const char g_anchor;

static int plugin_directory(char* out, size_t out_size) {
    Dl_info info;
    if (!dladdr(&g_anchor, &info) || !info.dli_fname) return 0;
    const char* slash = strrchr(info.dli_fname, '/');
    /* For "/opt/p/x.so" the length is 6, which keeps "/opt/p" without the slash. A path with no
       slash becomes ".", length 1. */
    size_t len = slash ? (size_t)(slash - info.dli_fname) : 1;
    if (len + 1 > out_size) return 0;
    memcpy(out, slash ? info.dli_fname : ".", len);
    out[len] = '\0';
    return 1;
}

static int setting_from_environment(const char* who, const char* key, long* value) {
    char name[128];
    int n = snprintf(name, sizeof name, "VRV_%s_%s", who, key);
    if (n < 0 || (size_t)n >= sizeof name) return 0;
    for (char* p = name; *p; ++p) *p = (char)toupper((unsigned char)*p);
    const char* text = getenv(name);
    if (!text || !*text) return 0;
    char* end = NULL;
    errno = 0;
    long v = strtol(text, &end, 0);
    /* Base 0 also accepts "0x10" as 16 and "010" as 8. Text with no number, or one out of range,
       counts as unset, so the conf file is tried next. */
    if (errno || end == text) return 0;
    *value = v;
    return 1;
}

static int setting_from_file(const char* who, const char* key, long* value) {
    char dir[4096];
    char path[4200];
    if (!plugin_directory(dir, sizeof dir)) return 0;
    snprintf(path, sizeof path, "%s/%s.conf", dir, who);
    FILE* file = fopen(path, "r");
    if (!file) return 0;
    char line[512];
    int found = 0;
    size_t key_len = strlen(key);
    while (!found && fgets(line, sizeof line, file)) {
        char* p = line;
        while (isspace((unsigned char)*p)) ++p;
        if (*p == '#' || strncmp(p, key, key_len) != 0) continue;
        p += key_len;
        while (isspace((unsigned char)*p)) ++p;
        /* The prefix match alone would let key RATE take the line "RATE_MAX = 5"; the "_" found
           here instead of "=" rejects it. */
        if (*p != '=') continue;
        ++p;
        char* end = NULL;
        errno = 0;
        long v = strtol(p, &end, 0);
        if (errno || end == p) continue;
        *value = v;
        found = 1;
    }
    fclose(file);
    return found;
}

long ex_setting(const char* who, const char* key, long fallback) {
    long value = fallback;
    if (setting_from_environment(who, key, &value)) return value;
    if (setting_from_file(who, key, &value)) return value;
    return fallback;
}

int64_t ex_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void ex_sleep_ms(long ms) {
    if (ms <= 0) return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    /* nanosleep writes the time left back into ts, so a sleep cut short by a signal resumes for
       the remainder only. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ex_describe_data(const void* data, uint32_t length, size_t max_text, char* out, size_t out_size) {
    const unsigned char* bytes = data;
    if (out_size == 0) return;
    if (!bytes || length == 0) {
        snprintf(out, out_size, "(no data)");
        return;
    }
    int text = 1;
    for (uint32_t i = 0; i < length && text; ++i) {
        text = isprint(bytes[i]) || bytes[i] == '\n' || bytes[i] == '\t' || bytes[i] == '\r';
    }
    if (text) {
        /* The precision limits how far the bytes are read, so the data needs no terminating zero. */
        size_t shown = length < max_text ? length : max_text;
        snprintf(out, out_size, "\"%.*s\"%s", (int)shown, (const char*)bytes, shown < length ? "..." : "");
        return;
    }
    size_t pos = (size_t)snprintf(out, out_size, "<%u bytes:", (unsigned)length);
    /* Each step adds three characters, such as " 0a", and the condition keeps room for them and
       the terminator. */
    for (uint32_t i = 0; i < length && i < 16 && pos + 4 < out_size; ++i) {
        pos += (size_t)snprintf(out + pos, out_size - pos, " %02x", bytes[i]);
    }
    snprintf(out + pos, out_size - pos, "%s>", length > 16 ? " ..." : "");
}
