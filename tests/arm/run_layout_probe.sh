#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the real service with the layout probe as its only plugin, waits until
# the probe has checked every kind of call, stops the service with SIGTERM and
# fails on any failed check, a missing one, or an unclean exit.
#
#   run_layout_probe.sh SERVICE PROBE [EMULATOR [ARGS...]]
set -u
service=$1
probe=$2
shift 2
emulator=("$@")

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    echo "--- probe report"; cat "$work/report" 2>/dev/null
    echo "--- service output"; cat "$work/service.log" 2>/dev/null
    exit 1
}

# The service looks for its plugins beside its executable.
cp "$service" "$work/vurevevuvo"
mkdir "$work/plugins"
cp "$probe" "$work/plugins/layout_probe.so"
export VRV_PROBE_REPORT="$work/report"

"${emulator[@]}" "$work/vurevevuvo" --foreground --pidfile "$work/vurevevuvo.pid" >"$work/service.log" 2>&1 &
pid=$!

# Generous: under emulation start-up is slow.
for _ in $(seq 1 600); do
    grep -q '^ready$' "$work/report" 2>/dev/null && break
    grep -q '^FAIL' "$work/report" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready$' "$work/report" 2>/dev/null || fail "the probe did not see every call"

kill -TERM "$pid"
for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the service did not stop on SIGTERM"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "the service exited with $status"

grep -q '^FAIL' "$work/report" && fail "a check failed"
for check in load "ioctl start" open write "ioctl targeted" "ioctl control" "request read" close unload; do
    grep -qx "ok $check" "$work/report" || fail "no passed check: $check"
done
# Calls the service makes of its own accord; checked when they came.
for check in "startup read" "ioctl status document"; do
    grep -qx "ok $check" "$work/report" || echo "note: the service made no call for: $check"
done
echo "--- probe report"
cat "$work/report"
