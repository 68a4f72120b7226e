#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/demo, unattended for a few seconds: its output shows every flow the
# example plugins exist for, and their counters agree with what the event
# logger saw.
#
#   demo_test.sh BUILD_DIR SOURCE_DIR OWN_PLUGIN
set -euo pipefail
build=$1 src=$2 own=$3
source "$src/tests/sdk/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/demo.log
status=0
# --plugin names a file that is not there, or not a plugin: a clear refusal.
for bad in "$work/missing.so" "$src/README.md"; do
  status=0
  "$src/scripts/demo" --no-build --build-dir "$build" --plugin "$bad" >"$work/bad.log" 2>&1 || status=$?
  [ "$status" -eq 2 ] || { cat "$work/bad.log"; fail "--plugin $bad: exit status $status, expected 2"; }
  expect "$work/bad.log" '^--plugin: ' "--plugin $bad refused"
done

status=0
"$src/scripts/demo" --no-build --build-dir "$build" --run-dir "$work/run" --seconds 8 --plugin "$own" >"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$log"; fail "scripts/demo exited with $status"; }
expect "$log" "<Plugin Filename=\"$(basename "$own")\" Opened=\"1\" OpenCode=\"0\"" "the plugin added with --plugin"

# The service's documents, as the event logger prints them.
expect "$log" '^\[event_logger\] IOCTL 2 .*"<\?xml \?><Kolt Delta="0"><Modules><Module Name="Core" Version="6\.2\.7\.63216" ID="-2147483648"><Plugin Filename="vurevevuvo" Opened="1" OpenCode="0" ID="-2147483648" />' "status document"
for p in event_logger video_source requester responder; do
  expect "$log" "<Plugin Filename=\"$p.so\" Opened=\"1\" OpenCode=\"0\"" "$p in the status document"
done
expect "$log" '^\[event_logger\] IOCTL 2 .*"<\?xml \?><Kolt Delta="0"><Memory ID="-2147483648" Throttling="1" /></Kolt>"' "settings document"
expect "$log" '^\[event_logger\] Write #[0-9]+ service document from 0x80000000 .*flags SELECT_3 class 0x01000010 .*<Memory ID="-2147483648" Throttling="0" Time="[0-9]+" />' "memory-state document"

# Video: the unmarked first frame is refused, the next one restarts the
# source, and every frame taken reached the logger.
expect "$log" '^\[video_source\] frame 1 refused with PE_NOT_ADMITTED: the next frame carries a start mark' "refusal of the unmarked frame"
expect "$log" '^\[event_logger\] Write #[0-9]+ video from 0x00010001 startMark 1 flags SELECT_1 class 0x01000001: "frame 2"' "restart with a start mark"
expect "$log" '^\[video_source\] last 1 s: taken [0-9]+ \([0-9.]+/s\)' "periodic counters"
closing='^\[video_source\] Close:'
taken=$(counter "$log" "$closing" taken)
sent=$(counter "$log" "$closing" sent)
[ "$(counter "$log" "$closing" restarts)" = 1 ] || fail "one restart expected"
[ "$(counter "$log" "$closing" admitted)" = 1 ] || fail "one PE_NOT_ADMITTED expected"
seen=$(grep -cE '^\[event_logger\] Write #[0-9]+ video from 0x00010001' "$log" || true)
[ "$taken" -ge 5 ] || fail "too few frames taken: $taken"
# Frames taken in the moment between the last delivery pass and the stop are
# discarded undelivered; every other frame taken reached the logger.
[ "$seen" -le "$taken" ] && [ "$seen" -ge "$((taken - 2))" ] ||
  fail "the logger saw $seen video events, the source had $taken taken"
# Fixed deadlines: never more than the set rate (5/s) over the run.
[ "$sent" -le 60 ] || fail "the source sent $sent frames in about 8 s at 5/s"

# Request, replies through the reply gate, keeping, releasing, cancel.
expect "$log" '^\[requester\] request cookie 0xC0DE0001 "send 5 replies" sent: PE_OK' "request"
expect "$log" '^\[responder\] Read: request cookie 0xC0DE0001, 14 bytes "send 5 replies": sending 5 replies' "request Read"
expect "$log" '^\[responder\] Read: start-up Read' "start-up Read"
expect "$log" '^\[requester\] Write: reply from 0x00020002 cookie 0xC0DE0001 "reply 1 of 5": keeping the buffer' "reply kept"
expect "$log" '^\[requester\] cancel of cookie 0xC0DE0001 sent: PE_OK' "cancel"
expect "$log" '^\[responder\] reply [0-9] of 5 refused with PE_NO_WAITER' "reply refused after the cancel"
# The gate: reply k+1 is taken only after reply k was released.
# The cancel goes out as soon as reply 3 arrives: reply 4 is taken only if it
# reached the gate before that, which a loaded machine may not give it.
for k in 1 2 3; do
  released=$(grep -nE "^\[requester\] worker releases \"reply $k of 5\"" "$log" | head -n 1 | cut -d: -f1 || true)
  next=$(grep -nE "^\[responder\] reply $((k + 1)) of 5 taken" "$log" | head -n 1 | cut -d: -f1 || true)
  if [ "$k" -eq 3 ] && [ -z "$next" ]; then
    grep -qE "^\[responder\] reply 4 of 5 refused with PE_NO_WAITER" "$log" || fail "reply 4 neither taken nor refused"
    continue
  fi
  [ -n "$released" ] && [ -n "$next" ] || { tail -n 80 "$log" >&2; fail "reply $k or $((k + 1)) missing"; }
  [ "$released" -lt "$next" ] || fail "reply $((k + 1)) passed the gate before reply $k was released"
done
kept=$(counter "$log" '^\[requester\] Close:' kept)
released=$(counter "$log" '^\[requester\] Close:' released)
[ "$kept" -ge 3 ] && [ "$kept" = "$released" ] || fail "replies kept $kept, released $released"

# A clean stop.
expect "$log" 'Received signal 15, Exiting\.\.\.' "signal message"
expect "$log" '^\[event_logger\] Close: [0-9]+ deliveries' "logger closed"
expect "$log" '^\[event_logger\] Unload' "logger unloaded"
expect "$log" 'Done' "Done"
expect "$log" '^== the service exited with status 0' "exit status"
expect "$log" '    <Memory ID="-2147483648" Throttling="1" />' "core.xml rewritten"
echo "PASS"
