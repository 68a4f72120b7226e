# SPDX-License-Identifier: MIT
# Helpers of the SDK tests. Sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect FILE PATTERN DESCRIPTION: the file holds a line matching the
# extended regular expression.
expect() {
  grep -Eq -- "$2" "$1" || { echo "--- $1:" >&2; tail -n 60 "$1" >&2; fail "$3 (no line matches: $2)"; }
}

# Runs EXE -f with a private PID file, with its output in LOG, until the
# command CHECK [ARG...] succeeds (tried every 0.1 s, for at most a minute),
# then stops it with SIGTERM; returns its exit status. The PID file must
# exist while it runs and be gone after.
run_foreground() {
  local exe=$1 log=$2 pidfile i
  shift 2
  pidfile=$(dirname "$log")/run.pid
  "$exe" -f -p "$pidfile" >"$log" 2>&1 &
  local pid=$!
  for i in $(seq 600); do
    "$@" && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the service ended by itself"; }
    sleep 0.1
  done
  "$@" || { kill -KILL "$pid"; cat "$log" >&2; fail "not seen within a minute: $*"; }
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the service ended by itself"; }
  [ -s "$pidfile" ] || fail "no PID file $pidfile while the service runs"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ ! -e "$pidfile" ] || fail "the PID file was left behind"
  return "$status"
}

# The number after "KEY " in the last line of LOG that matches PATTERN.
counter() {
  local log=$1 pattern=$2 key=$3 value
  value=$(grep -E -- "$pattern" "$log" | tail -n 1 | grep -oE "$key [0-9]+" | head -n 1 | grep -oE '[0-9]+$' || true)
  [ -n "$value" ] || { echo "--- $log:" >&2; tail -n 60 "$log" >&2; fail "no counter '$key' on a line matching: $pattern"; }
  echo "$value"
}
