/* SPDX-License-Identifier: MIT */
/*
 * Faults injected into the test executable, and accounting of the data
 * buffers that the core frees. The executable defines malloc, free and
 * pthread_create itself; each passes every call on to the real one (the
 * sanitizer runtime's when there is one, else the C library's) unless a test
 * has armed a fault. Compiled without sanitizer instrumentation: these run
 * before any runtime is ready.
 */
#ifndef RELIABILITY_FAULT_HOOKS_H
#define RELIABILITY_FAULT_HOOKS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next malloc of exactly `size` bytes made by the calling thread returns
 * null, or the next copy of event data of that length that the core takes on
 * it fails as if no memory could be had, whichever comes first. Other
 * threads and other sizes are not touched. */
void faults_fail_next_malloc(size_t size);
/* Nonzero while that fault is still armed (the allocation has not come). */
int faults_malloc_armed(void);

/* Lets the next `skip` mallocs made by `thread` through and fails the one
 * after, whatever its size; operator new fails with it where it allocates
 * through malloc (not under a sanitizer, whose runtime defines it). Each copy
 * of event data the core takes on the thread counts as one such allocation
 * (besides the malloc of a fresh block, if it makes one). One such fault at a
 * time; arming another replaces it. */
void faults_fail_thread_malloc(pthread_t thread, unsigned long skip);
/* Disarms that fault; nonzero when it was still armed (the thread made no
 * more than `skip` mallocs since). */
int faults_disarm_thread_malloc(void);

/* Counts the mallocs of exactly `size` bytes that succeed, and the core's
 * copies of event data of that length, on any thread, from now on (0:
 * counts none). */
void faults_count_size(size_t size);
/* Mallocs of the counted size since faults_count_size. */
unsigned long faults_sized_mallocs(void);

/* The next `count` calls of pthread_create, from any thread, fail with
 * EAGAIN without creating a thread. */
void faults_fail_thread_starts(int count);
/* The next `pass` calls of pthread_create succeed as usual, the `count`
 * after them fail as above. */
void faults_fail_thread_starts_after(int pass, int count);
/* Armed thread-start failures not used yet. */
int faults_thread_starts_armed(void);

/* Threads started for real since the process started. */
unsigned long faults_threads_started(void);

/* Faults of either kind injected since the process started. */
unsigned long faults_injected(void);

/*
 * A tagged data buffer begins with this header. When a block that begins
 * with the magic is freed, or a copy of the core's that begins with it is put
 * while the tracking is on, the free is counted for its (sender, seq) and the
 * magic is wiped, so a stale copy is never counted twice. Senders keep their
 * own tagged buffers off the heap; every tagged block that is freed is
 * therefore a copy the core made.
 */
#define BUFFER_TAG_MAGIC "vrvTAG01"
typedef struct BufferTag {
    char magic[8];
    uint32_t sender;
    uint32_t seq;
    uint32_t length;   /* bytes of the whole buffer, header included */
    uint32_t checksum; /* over the bytes after the header */
} BufferTag;

/* Counts frees of tagged blocks into counts[sender * perSender + seq]
 * (saturating at 255); tags outside that range count as untracked. A null
 * `counts` stops the accounting. */
void tags_track(uint8_t* counts, uint32_t senders, uint32_t perSender);
/* Tagged frees whose tag was outside the tracked range. */
unsigned long tags_untracked(void);

#ifdef __cplusplus
}
#endif

#endif
