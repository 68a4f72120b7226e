/* SPDX-License-Identifier: MIT */
/*
 * Small helpers shared by the example plugins: logging with a prefix,
 * settings, clocks. Nothing here is part of the plugin boundary; a plugin of
 * your own may copy these or use its own.
 */
#ifndef VRV_EXAMPLE_SUPPORT_H
#define VRV_EXAMPLE_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

/* Entry points must be visible to the service's loader. The examples are
 * built with -fvisibility=hidden, so only what carries this is exported. */
#define EX_EXPORT __attribute__((visibility("default")))

/* Writes one line "[who] text" to standard error in a single write, so lines
 * of plugins running on different threads do not mix. The service in the
 * foreground (-f) logs to standard error as well; a daemon has none, so with
 * the environment variable VRV_EXAMPLES_SYSLOG=1 the lines go to syslog. */
void ex_log(const char* who, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* A numeric setting. Looked up, first match wins, in:
 *   1. the environment variable VRV_<WHO>_<KEY>, upper-cased
 *      (for example VRV_VIDEO_SOURCE_RATE);
 *   2. the file <who>.conf in the directory of the plugin's .so, lines of
 *      the form "key = value" ('#' starts a comment);
 *   3. the default given. */
long ex_setting(const char* who, const char* key, long fallback);

/* Milliseconds of a monotonic clock. */
int64_t ex_now_ms(void);
/* Sleeps the given number of milliseconds (nothing for 0 or less). */
void ex_sleep_ms(long ms);

/* Renders `length` bytes of event data for a log line into out (size
 * out_size, always terminated): as text in double quotes when every byte is
 * printable (tabs and line feeds allowed), cut to `max_text` characters;
 * otherwise as "<N bytes: 01 02 ...>" with the first bytes in hex. */
void ex_describe_data(const void* data, uint32_t length, size_t max_text, char* out, size_t out_size);

#endif /* VRV_EXAMPLE_SUPPORT_H */
