// SPDX-License-Identifier: MIT
// Runs a command with a /tmp of its own, as the daemon tests start the
// service (kit::PrivateTmp): a file system in a mount namespace of its own,
// gone with the command, that holds every entry of the real /tmp bound in at
// its path except the single-instance lock file the service takes there. The
// services of tests that run in parallel (or of other build trees on the
// same machine) then never meet on that lock, and a checkout or build tree
// below /tmp stays where it was. The entries are bound by system calls, not
// a program run per entry: a /tmp of a thousand entries takes milliseconds.
// Where no mount namespace may be made (not root), the command runs with the
// shared /tmp.
//
//   vrv_private_tmp COMMAND [ARG...]
#include "temp_install.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    {
        const kit::PrivateTmp tmp;
        tmp.enter();
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 127;
}
