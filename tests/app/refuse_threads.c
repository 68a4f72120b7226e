/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into the service by tests: no thread can be created, as when a
 * process has reached its thread limit. Nothing else is changed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*body)(void*), void* arg) {
    (void)thread;
    (void)attr;
    (void)body;
    (void)arg;
    return EAGAIN;
}
