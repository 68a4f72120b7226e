#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The video source's reaction to refusals, through its own counters:
#   - at a high rate without key frames it runs into PE_FRAME_LIMIT after
#     766 frames and restarts with a start mark each time;
#   - while the service throttles video (a test plugin holds more memory than
#     the limit for two seconds) every frame is refused with PE_THROTTLED,
#     and once throttling is off the source is taken again after a start
#     mark.
#
#   video_restart_test.sh BUILD_DIR SOURCE_DIR MEMORY_HOG_SO [no-throttling]
#
# Under a sanitizer the service's memory measure does not see the
# sanitizer's own heap, so the build passes no-throttling there.
set -euo pipefail
build=$1 src=$2 hog=$3 mode=${4:-}
source "$src/tests/sdk/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# setup DIR PLUGIN...: a run directory with the executable and the plugins.
setup() {
  local dir=$1
  shift
  mkdir -p "$dir/plugins"
  cp "$build/vurevevuvo" "$dir/"
  for p in "$@"; do cp "$p" "$dir/plugins/"; done
}

# Frame limit.
setup "$work/limit" "$build/plugins/video_source.so"
status=0
VRV_VIDEO_SOURCE_RATE=1000 run_foreground "$work/limit/vurevevuvo" "$work/limit.log" \
  grep -q '^\[video_source\] frame [0-9]* refused with PE_FRAME_LIMIT' "$work/limit.log" || status=$?
[ "$status" -eq 0 ] || { cat "$work/limit.log"; fail "exit status $status"; }
closing='^\[video_source\] Close:'
limit=$(counter "$work/limit.log" "$closing" limit)
restarts=$(counter "$work/limit.log" "$closing" restarts)
taken=$(counter "$work/limit.log" "$closing" taken)
sent=$(counter "$work/limit.log" "$closing" sent)
refused=$(counter "$work/limit.log" "$closing" refused)
# Frames sent after the service's last delivery pass, while it stops, are
# refused with PE_STOPPING.
stopping=$(counter "$work/limit.log" "$closing" stopping)
[ "$limit" -ge 1 ] || { cat "$work/limit.log"; fail "no PE_FRAME_LIMIT in $sent frames at 1000/s"; }
[ "$((taken + refused))" = "$sent" ] || fail "sent $sent != taken $taken + refused $refused"
[ "$refused" = "$((limit + stopping))" ] || fail "only frame-limit refusals (and stopping ones) expected, got $refused"
# Each refusal is followed at once by a start-marked frame that is taken,
# except perhaps the very last one before the stop.
[ "$restarts" -ge "$((limit - 1))" ] && [ "$restarts" -le "$limit" ] || fail "restarts $restarts for $limit refusals"
# 767 frames per start mark: the start-marked one and 766 more.
[ "$taken" -le "$(((restarts + 1) * 767))" ] || fail "taken $taken is more than 767 per start mark"
[ "$taken" -ge "$((limit * 767))" ] || fail "taken $taken is fewer than 767 per refusal"

[ "$mode" = no-throttling ] && { echo "PASS (throttling not checked)"; exit 0; }

# Throttling.
setup "$work/throttle" "$build/plugins/video_source.so" "$build/plugins/event_logger.so" "$hog"
log=$work/throttle.log
# A start-marked frame delivered after the last refusal for throttling:
# throttling has ended and the source restarted.
restarted_after_throttling() {
  local last
  last=$(grep -nE '^\[video_source\] frame [0-9]+ refused with PE_THROTTLED' "$log" | tail -n 1 | cut -d: -f1)
  [ -n "$last" ] && tail -n "+$last" "$log" | grep -Eq '^\[event_logger\] Write #[0-9]+ video from 0x00010001 startMark 1 '
}
status=0
VRV_VIDEO_SOURCE_RATE=20 VRV_MEMORY_HOG_MS=2000 run_foreground "$work/throttle/vurevevuvo" "$log" \
  restarted_after_throttling || status=$?
[ "$status" -eq 0 ] || { cat "$log"; fail "exit status $status"; }
expect "$log" '^\[event_logger\] Write #[0-9]+ service text from 0x80000000 .*flags SELECT_7 class 0x01000002 .*"available system memory is low, throttling video"' "throttling text"
expect "$log" '^\[event_logger\] Write #[0-9]+ service document .*<Memory ID="-2147483648" Throttling="1" Time="[0-9]+" />' "memory-state document, throttling"
expect "$log" '^\[video_source\] frame [0-9]+ refused with PE_THROTTLED: the next frame carries a start mark' "throttled frame"
throttled=$(counter "$log" "$closing" throttled)
restarts=$(counter "$log" "$closing" restarts)
[ "$throttled" -ge 1 ] || fail "no frame was throttled"
[ "$restarts" -ge 1 ] || { cat "$log"; fail "the source did not restart after throttling"; }
# The restart is a start-marked frame that the logger received.
restarted_after_throttling || fail "no start-marked frame delivered after throttling"
echo "PASS"
