#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A distribution's package build: -DBUILD_TESTING=OFF, with GoogleTest hidden
# from CMake as on a machine without it. The tree configures, has no test
# target and registers no test. Only configures, never builds.
#
#   testing_off.sh SOURCE_DIR CMAKE
set -u
src=$1 cmake=$2
ctest=$(dirname "$cmake")/ctest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" -S "$src" -B "$work/b" -G Ninja -DBUILD_TESTING=OFF -DVRV_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configuring with BUILD_TESTING=OFF and no GoogleTest"; }
"$ctest" --test-dir "$work/b" -N >"$work/tests" 2>&1 || { cat "$work/tests"; fail "ctest -N"; }
grep -q '^Total Tests: 0$' "$work/tests" || { cat "$work/tests"; fail "tests registered"; }
"$cmake" --build "$work/b" --target help >"$work/targets" 2>&1 || { cat "$work/targets"; fail "listing the targets"; }
! grep -iE '(test|gtest|gmock|recorder|trampoline)[^/]*:' "$work/targets" || fail "test targets in the tree"
grep -q "^vrv_app: phony" "$work/targets" || { cat "$work/targets"; fail "no library of the service in the listing"; }
echo "ok:   BUILD_TESTING=OFF builds no test and needs no GoogleTest"
