#!/usr/bin/env bash
# Runs a command with a /tmp of its own: an empty file system in a mount
# namespace of its own, gone with the command. The service takes its
# single-instance lock in /tmp; the services of tests that run in parallel
# (or of other build trees on the same machine) then never meet on it. Where
# no mount namespace may be made (not root, no unshare), the command runs
# with the shared /tmp.
#
#   private_tmp.sh COMMAND [ARG...]
set -euo pipefail
if [ "${VRV_PRIVATE_TMP:-}" = entered ]; then
  mount -t tmpfs -o mode=1777 vrvtmp /tmp
  export VRV_PRIVATE_TMP=done
elif [ -z "${VRV_PRIVATE_TMP:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  VRV_PRIVATE_TMP=entered exec unshare --mount --propagation private "$0" "$@"
fi
exec "$@"
