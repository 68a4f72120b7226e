#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a /tmp of its own: a file system in a mount namespace
# of its own, gone with the command, that holds every entry of the real /tmp
# bound in at its path except the single-instance lock file the service
# takes there. The services of tests that run in parallel (or of other build
# trees on the same machine) then never meet on that lock, and a checkout or
# build tree below /tmp stays where it was. Where no mount namespace may be
# made (not root, no unshare), the command runs with the shared /tmp.
#
#   private_tmp.sh COMMAND [ARG...]
set -euo pipefail
if [ "${VRV_PRIVATE_TMP:-}" = entered ]; then
  exec 9</tmp
  real=/proc/self/fd/9
  mount -t tmpfs -o mode=1777 vrvtmp /tmp
  for entry in "$real"/* "$real"/.[!.]* "$real"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry#"$real"/}
    [ "$name" = tqServer ] && continue
    if [ -d "$entry" ]; then mkdir -p "/tmp/$name"; else : > "/tmp/$name"; fi
    # As the path is written: canonicalised, the source would name the new /tmp.
    mount --no-canonicalize --bind "$entry" "/tmp/$name" 2>/dev/null || true
  done
  exec 9<&-
  export VRV_PRIVATE_TMP=done
elif [ -z "${VRV_PRIVATE_TMP:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  VRV_PRIVATE_TMP=entered exec unshare --mount --propagation private "$0" "$@"
fi
exec "$@"
