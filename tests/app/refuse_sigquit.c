/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into the service by tests: installing a handler for SIGQUIT
 * fails, as it would where the signal is locked down. Everything else goes
 * to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

__attribute__((visibility("default"))) int sigaction(int signum, const struct sigaction* act,
                                                     struct sigaction* oldact) {
    typedef int (*Real)(int, const struct sigaction*, struct sigaction*);
    static Real real;
    if (signum == SIGQUIT && act != NULL && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
        errno = EPERM;
        return -1;
    }
    if (real == NULL) real = (Real)dlsym(RTLD_NEXT, "sigaction");
    return real(signum, act, oldact);
}
