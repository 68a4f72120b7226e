/* SPDX-License-Identifier: MIT */
/*
 * What a bench plugin records, shared with the bench harness. Each copy of
 * the plugin (one file per role and ID) has its own record, found by the
 * harness through the symbol "bench_stats".
 *
 * The plugin's role and ID come from its file name: "<role>-<id hex>-<m>.so",
 * role one of recv, resp, keep, idle; m is 1 when its masks take the bench class.
 */
#ifndef VRV_BENCH_STATS_H
#define VRV_BENCH_STATS_H

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define VRV_ATOMIC(T) std::atomic<T>
#else
#include <stdatomic.h>
#define VRV_ATOMIC(T) _Atomic T
#endif

/* Class and selector of the events the benchmarks send. */
#define BENCH_CLASS 0x00000100u
#define BENCH_OTHER_CLASS 0x00000200u
#define BENCH_SELECT 0x2u /* PE_SELECT_2: services[1] */
/* Replies of the ping-pong go only to the keeper. */
#define BENCH_REPLY_CLASS 0x00000400u

typedef struct BenchStats {
    VRV_ATOMIC(uint64_t) writes;  /* Write calls that started */
    VRV_ATOMIC(uint64_t) reads;   /* request Reads (with data) that started */
    VRV_ATOMIC(uint64_t) replies; /* replies sent by a responder; idle Reads ended */
    /* Latency samples in ns, from the timestamp in the event body (Write) or
     * the request data (Read) to the start of the call. Set by the harness;
     * null records none. */
    uint64_t* samples;
    uint64_t capacity;
    VRV_ATOMIC(uint64_t) sampled;
    /* Nonzero: Write waits until it is zero again (holds the event thread so
     * that events pile up in the queue); an idle Read waits until it is zero
     * and bench_wake_idle() is called. */
    VRV_ATOMIC(int) block;
    /* Responder: nonzero makes a request Read with a cookie reply with data
     * until the reply is refused. */
    VRV_ATOMIC(int) pingpong;
    uint32_t id;
} BenchStats;

typedef BenchStats* (*BenchStatsFn)(void);
typedef void (*BenchWakeFn)(void);

#endif
