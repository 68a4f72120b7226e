#!/bin/sh
# SPDX-License-Identifier: MIT
# The benchmarks' smoke run fails when a benchmark fails. VRV_BENCH_FAIL_CHECKS
# adds benchmarks that fail as real ones can (an error reported, a measuring
# child that ends with a status other than 0, a peer that cannot start and
# aborts); each, run the way bench_smoke runs, must end the run with a status
# other than 0, and a run of the one that does not fail with 0.
#
#   fail_check.sh VRV_BENCH
set -u
bench=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ulimit -c 0
failed=0

# check CASE STATUS TEXT: the run of BM_FailCheck/CASE ends with STATUS and
# its output has TEXT.
check() {
  VRV_BENCH_FAIL_CHECKS=1 VRV_BENCH_SMOKE=1 "$bench" --benchmark_min_time=0.001 \
    --benchmark_filter="^BM_FailCheck/$1\$" >"$out" 2>&1
  status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF "$3" "$out"; then
    echo "FAIL: BM_FailCheck/$1 ended with $status (expected $2), output without \"$3\":"
    cat "$out"
    failed=1
  else
    echo "ok: BM_FailCheck/$1 ended with $status"
  fi
}

check ok 0 "BM_FailCheck/ok"
check error 1 "ERROR OCCURRED: 'failing on purpose'"
check error 1 "1 benchmark runs reported an error"
check child 1 "ERROR OCCURRED: 'the measuring child failed'"
check abort 134 "peer: cannot start"
exit "$failed"
