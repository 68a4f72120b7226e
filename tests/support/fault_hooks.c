/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "fault_hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <string.h>

/* The sanitizer runtimes define these as the real functions; a plain build
 * has none and uses the C library's. */
void* __interceptor_malloc(size_t size) __attribute__((weak));
void __interceptor_free(void* block) __attribute__((weak));
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
int __sanitizer_get_ownership(const volatile void* block) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* block) __attribute__((weak));
/* The core's observers of its copies (see copy_pool.h); weak, for the
 * executables without the event path. */
typedef int (*VrvCopyTaken)(void* copy, size_t length);
typedef void (*VrvCopyHook)(void* copy, size_t length);
int vrv_copies_watch(VrvCopyHook freed, VrvCopyTaken allocated) __attribute__((weak));
void* __libc_malloc(size_t size);
void __libc_free(void* block);

typedef int (*ThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static size_t g_failSize;
static pthread_t g_failThread;
static int g_threadFailures;
static int g_threadPasses;
static unsigned long g_injected;
static unsigned long g_started;

/* The fault of one thread's malloc after `skip` more. */
static int g_threadArmed;
static pthread_t g_threadTarget;
static unsigned long g_threadSkip;

static size_t g_countedSize;
static unsigned long g_sizedMallocs;

static uint8_t* g_counts;
static uint32_t g_senders;
static uint32_t g_perSender;
static unsigned long g_untracked;

static int g_watching;

/* Counts a tagged block of `size` bytes (0: ask the allocator) as freed. */
static void countTagged(void* block, size_t size);
static int takeCopy(void* copy, size_t length);

/* A copy the core puts counts as freed: its tag is wiped, so a later copy
 * into the same block is counted for its own event. */
static void putCopy(void* copy, size_t length) { countTagged(copy, length); }

/* The core's copies come from its pools, mostly without a malloc: they are
 * failed and counted as they are taken, and counted as freed as they are
 * put. Watched from the first fault or count armed on. */
static void watchCopies(void) {
    if (vrv_copies_watch != NULL && !__atomic_exchange_n(&g_watching, 1, __ATOMIC_SEQ_CST))
        vrv_copies_watch(putCopy, takeCopy);
}

void faults_fail_next_malloc(size_t size) {
    watchCopies();
    g_failThread = pthread_self();
    __atomic_store_n(&g_failSize, size, __ATOMIC_SEQ_CST);
}

int faults_malloc_armed(void) { return __atomic_load_n(&g_failSize, __ATOMIC_SEQ_CST) != 0; }

void faults_fail_thread_malloc(pthread_t thread, unsigned long skip) {
    watchCopies();
    __atomic_store_n(&g_threadArmed, 0, __ATOMIC_SEQ_CST);
    g_threadTarget = thread;
    __atomic_store_n(&g_threadSkip, skip, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_threadArmed, 1, __ATOMIC_SEQ_CST);
}

int faults_disarm_thread_malloc(void) { return __atomic_exchange_n(&g_threadArmed, 0, __ATOMIC_SEQ_CST); }

void faults_count_size(size_t size) {
    watchCopies();
    __atomic_store_n(&g_sizedMallocs, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_countedSize, size, __ATOMIC_SEQ_CST);
}

unsigned long faults_sized_mallocs(void) { return __atomic_load_n(&g_sizedMallocs, __ATOMIC_SEQ_CST); }

/* Whether this malloc is the one the thread fault is armed for. Only the
 * target thread changes the count once it is armed. */
static int threadFaultHits(void) {
    if (!__atomic_load_n(&g_threadArmed, __ATOMIC_ACQUIRE) || !pthread_equal(g_threadTarget, pthread_self()))
        return 0;
    unsigned long skip = __atomic_load_n(&g_threadSkip, __ATOMIC_ACQUIRE);
    if (skip > 0) {
        __atomic_store_n(&g_threadSkip, skip - 1, __ATOMIC_RELEASE);
        return 0;
    }
    return __atomic_exchange_n(&g_threadArmed, 0, __ATOMIC_SEQ_CST);
}

void faults_fail_thread_starts(int count) {
    __atomic_store_n(&g_threadPasses, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_threadFailures, count, __ATOMIC_SEQ_CST);
}

void faults_fail_thread_starts_after(int pass, int count) {
    __atomic_store_n(&g_threadPasses, pass, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_threadFailures, count, __ATOMIC_SEQ_CST);
}

int faults_thread_starts_armed(void) { return __atomic_load_n(&g_threadFailures, __ATOMIC_SEQ_CST); }

unsigned long faults_threads_started(void) { return __atomic_load_n(&g_started, __ATOMIC_SEQ_CST); }

unsigned long faults_injected(void) { return __atomic_load_n(&g_injected, __ATOMIC_SEQ_CST); }

void tags_track(uint8_t* counts, uint32_t senders, uint32_t perSender) {
    watchCopies();
    __atomic_store_n(&g_senders, senders, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_perSender, perSender, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_counts, counts, __ATOMIC_SEQ_CST);
}

unsigned long tags_untracked(void) { return __atomic_load_n(&g_untracked, __ATOMIC_SEQ_CST); }

/* Whether an allocation of `size` bytes by this thread is to fail; counts
 * the fault. */
static int allocationFails(size_t size) {
    int fail = threadFaultHits();
    size_t want = __atomic_load_n(&g_failSize, __ATOMIC_ACQUIRE);
    if (!fail && want != 0 && size == want && pthread_equal(g_failThread, pthread_self()))
        fail = __atomic_compare_exchange_n(&g_failSize, &want, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (fail) __atomic_fetch_add(&g_injected, 1, __ATOMIC_SEQ_CST);
    return fail;
}

static void countSized(size_t size) {
    const size_t counted = __atomic_load_n(&g_countedSize, __ATOMIC_ACQUIRE);
    if (counted != 0 && size == counted) __atomic_fetch_add(&g_sizedMallocs, 1, __ATOMIC_SEQ_CST);
}

static int takeCopy(void* copy, size_t length) {
    (void)copy;
    if (allocationFails(length)) return 0;
    countSized(length);
    return 1;
}

void* malloc(size_t size) {
    if (allocationFails(size)) {
        errno = ENOMEM;
        return NULL;
    }
    void* block = __interceptor_malloc != NULL ? __interceptor_malloc(size) : __libc_malloc(size);
    if (block != NULL) countSized(size);
    return block;
}

/* Usable bytes of a heap block; 0 for memory the allocator does not own. */
static size_t blockSize(void* block) {
    if (__sanitizer_get_ownership != NULL)
        return __sanitizer_get_ownership(block) ? __sanitizer_get_allocated_size(block) : 0;
    return malloc_usable_size(block);
}

static void countTagged(void* block, size_t size) {
    uint8_t* counts = __atomic_load_n(&g_counts, __ATOMIC_ACQUIRE);
    if (counts == NULL || block == NULL) return;
    if (size == 0) size = blockSize(block);
    if (size < sizeof(BufferTag)) return;
    BufferTag* tag = (BufferTag*)block;
    if (memcmp(tag->magic, BUFFER_TAG_MAGIC, sizeof tag->magic) != 0) return;
    if (tag->sender < g_senders && tag->seq < g_perSender) {
        uint8_t* slot = &counts[(size_t)tag->sender * g_perSender + tag->seq];
        uint8_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
        while (seen != 255 &&
               !__atomic_compare_exchange_n(slot, &seen, seen + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        }
    } else {
        __atomic_fetch_add(&g_untracked, 1, __ATOMIC_SEQ_CST);
    }
    memset(tag->magic, 0, sizeof tag->magic);
}

void free(void* block) {
    countTagged(block, 0);
    if (__interceptor_free != NULL)
        __interceptor_free(block);
    else
        __libc_free(block);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    static ThreadCreate real;
    if (__atomic_load_n(&real, __ATOMIC_ACQUIRE) == NULL) {
        ThreadCreate found = __interceptor_pthread_create;
        if (found == NULL) found = (ThreadCreate)dlsym(RTLD_NEXT, "pthread_create");
        __atomic_store_n(&real, found, __ATOMIC_RELEASE);
    }
    int passes = __atomic_load_n(&g_threadPasses, __ATOMIC_SEQ_CST);
    while (passes > 0 && !__atomic_compare_exchange_n(&g_threadPasses, &passes, passes - 1, 0,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    int left = passes > 0 ? 0 : __atomic_load_n(&g_threadFailures, __ATOMIC_SEQ_CST);
    while (left > 0) {
        if (__atomic_compare_exchange_n(&g_threadFailures, &left, left - 1, 0, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            __atomic_fetch_add(&g_injected, 1, __ATOMIC_SEQ_CST);
            return EAGAIN;
        }
    }
    const int result = __atomic_load_n(&real, __ATOMIC_ACQUIRE)(thread, attr, body, arg);
    if (result == 0) __atomic_fetch_add(&g_started, 1, __ATOMIC_SEQ_CST);
    return result;
}
