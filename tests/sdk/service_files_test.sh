#!/usr/bin/env bash
# The installed service files:
#   unit   systemd-analyze verify on the installed unit (skipped, exit 77,
#          when systemd-analyze is not there);
#   init   the init script starts the real daemon, reports it, refuses a
#          second start, restarts and stops it through the PID file.
#
#   service_files_test.sh unit|init BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
what=$1 build=$2 src=$3 cmake=$4
source "$src/tests/sdk/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" --component runtime >"$work/install.log" ||
  { cat "$work/install.log"; fail "install"; }

case "$what" in
  unit)
    command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
    unit=$prefix/lib/systemd/system/vurevevuvo.service
    expect "$unit" '^Type=forking$' "Type=forking"
    expect "$unit" '^PIDFile=/' "PIDFile"
    # The unit's own messages name it; anything about other units is the
    # host's business. Its manual page is in the temporary prefix, where man
    # does not look.
    man_check=
    systemd-analyze --help 2>/dev/null | grep -q -- '--man' && man_check=--man=no
    if ! systemd-analyze verify $man_check "$unit" >"$work/verify.log" 2>&1 || grep -q 'vurevevuvo' "$work/verify.log"; then
      cat "$work/verify.log"
      fail "systemd-analyze verify"
    fi
    ;;
  init)
    init=$prefix/etc/init.d/vurevevuvo
    export PIDFILE=$work/vurevevuvo.pid
    run() {
      local expected=$1
      shift
      local status=0
      "$init" "$@" >"$work/out" 2>&1 || status=$?
      [ "$status" = "$expected" ] || { cat "$work/out"; fail "$* gave $status, expected $expected"; }
    }
    run 3 status
    run 0 start
    pid=$(cat "$PIDFILE")
    kill -0 "$pid" || fail "no daemon after start"
    run 0 status
    expect "$work/out" "running \\(pid $pid\\)" "status names the PID"
    run 0 start
    expect "$work/out" "already running" "a second start is refused"
    [ "$(cat "$PIDFILE")" = "$pid" ] || fail "a second start replaced the daemon"
    run 0 restart
    newpid=$(cat "$PIDFILE")
    [ "$newpid" != "$pid" ] || fail "restart kept the old daemon"
    kill -0 "$pid" 2>/dev/null && fail "restart left the old daemon running"
    [ -e "$prefix/lib/vurevevuvo/core.xml" ] || fail "the daemon did not run in its own directory"
    run 0 stop
    kill -0 "$newpid" 2>/dev/null && fail "stop left the daemon running"
    [ ! -e "$PIDFILE" ] || fail "the daemon left its PID file"
    run 3 status
    run 0 stop
    run 2 bogus
    ;;
  *) fail "unknown check $what" ;;
esac
echo "PASS"
