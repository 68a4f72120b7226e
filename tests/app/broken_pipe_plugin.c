/* SPDX-License-Identifier: MIT */
/*
 * Test plugin: writes to a pipe whose reading end is closed, in Open on the
 * service's main thread, and to a socket whose peer is closed, on a thread
 * of its own. Each outcome is appended to "<this file>.out" as a line
 * "open <errno name>" and "thread <errno name>" ("open written" if a write
 * succeeded). The lines are written only once the write has returned, so a
 * signal that ends the process leaves no line.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vurevevuvo/plugin.h>

static pthread_t g_thread;
static int g_threadStarted;

static void note(const char* where, ssize_t written, int error) {
    Dl_info info;
    if (!dladdr((void*)&note, &info) || !info.dli_fname) return;
    char path[4096];
    snprintf(path, sizeof path, "%s.out", info.dli_fname);
    FILE* out = fopen(path, "a");
    if (!out) return;
    if (written >= 0)
        fprintf(out, "%s written\n", where);
    else
        fprintf(out, "%s %s\n", where, error == EPIPE ? "EPIPE" : strerror(error));
    fclose(out);
}

static void* write_to_closed_socket(void* unused) {
    (void)unused;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return NULL;
    close(pair[1]);
    /* send without MSG_NOSIGNAL: the signal is what is under test */
    const ssize_t written = send(pair[0], "x", 1, 0);
    const int error = errno;
    close(pair[0]);
    note("thread", written, error);
    return NULL;
}

__attribute__((visibility("default"))) int32_t Load(void* in, void* out) {
    (void)in;
    ((PlugInLoadOut*)out)->id = 0x7E570200u;
    return 0;
}

__attribute__((visibility("default"))) int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);
    const ssize_t written = write(ends[1], "x", 1);
    const int error = errno;
    close(ends[1]);
    note("open", written, error);
    g_threadStarted = pthread_create(&g_thread, NULL, write_to_closed_socket, NULL) == 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    if (g_threadStarted) pthread_join(g_thread, NULL);
    g_threadStarted = 0;
    return 0;
}
