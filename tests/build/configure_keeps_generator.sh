#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scripts' configure step (vrv_configure, used by scripts/test,
# scripts/demo and scripts/bench) on the trees a user may already have:
#
#   configure_keeps_generator.sh SOURCE_DIR CMAKE
#
# A tree configured by hand with another generator than Ninja (as the old
# install recipe did) is reconfigured with its own generator, where a plain
# "cmake -G Ninja" fails; a new tree gets Ninja. Only configures, never
# builds. The two trees are independent and configured side by side.
set -u
src=$1 cmake=$2
work=$(mktemp -d)
new=
cleanup() {
  [ -z "$new" ] || wait "$new"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
generator_of() { sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt"; }
quick=(-DVRV_BUILD_TESTS=OFF -DVRV_BUILD_BENCH=OFF -DVRV_BUILD_EXAMPLES=OFF)

cd "$src" || fail "no source directory $src"
export PATH="$(dirname "$cmake"):$PATH"
source scripts/deps.sh
vrv_configure "$work/new" "${quick[@]}" >"$work/new.log" 2>&1 &
new=$!

"$cmake" -S "$src" -B "$work/make" -G "Unix Makefiles" "${quick[@]}" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configuring with Unix Makefiles"; }
# What the scripts used to run fails on such a tree.
if "$cmake" -S "$src" -B "$work/make" -G Ninja >"$work/log" 2>&1; then
  fail "cmake accepted a change of generator: this test no longer shows the case"
fi

vrv_configure "$work/make" "${quick[@]}" -DVRV_BUILD_EXAMPLES=ON >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "vrv_configure on a Unix Makefiles tree"; }
[ "$(generator_of "$work/make")" = "Unix Makefiles" ] || fail "the tree lost its generator"
grep -q '^VRV_BUILD_EXAMPLES:BOOL=ON' "$work/make/CMakeCache.txt" || fail "the new settings were not applied"
echo "ok:   a Unix Makefiles tree is reconfigured with its own generator"

status=0
wait "$new" || status=$?
new=
[ "$status" -eq 0 ] || { cat "$work/new.log"; fail "vrv_configure on a new tree"; }
[ "$(generator_of "$work/new")" = Ninja ] || fail "a new tree got $(generator_of "$work/new"), not Ninja"
echo "ok:   a new tree gets Ninja"
