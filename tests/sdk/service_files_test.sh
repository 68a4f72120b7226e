#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed service files:
#   unit   the installed unit: environment file, start limit, restart
#          policy, and systemd-analyze verify (skipped, exit 77, when
#          systemd-analyze is not there);
#   init   the init script against the real daemon: start, status, a second
#          start, reload and force-reload (the settings read again), restart
#          and stop through the PID file; values of its
#          defaults file in the service's environment; a PID file that names
#          another program (never signalled) or a crashed service; a service
#          that cannot create its PID file (not started, nothing left running);
#   init busybox  the same with BusyBox's sh and applets alone on PATH, and
#          without the LSB functions, as on a board;
#   man    the installed manual page renders without a warning and names the
#          installed paths.
# PREFIX is the install that the SDK tests share: nothing here writes into
# it. The init script runs a copy of the installed executable (DAEMON in its
# defaults file), so that its daemon neither loads the plugins that other
# SDK tests install beside the installed one nor writes its files there.
#
#   service_files_test.sh unit|init|man PREFIX SOURCE_DIR [GROFF|busybox]
set -euo pipefail
what=$1 prefix=$2 src=$3 groff=${4:-groff} variant=${4:-}
source "$src/tests/sdk/lib.sh"

work=$(mktemp -d)
others=()
cleanup() {
  for p in "${others[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # No daemon of this prefix may outlive the test.
  for p in $(service_pids); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[ -x "$prefix/lib/vurevevuvo/vurevevuvo" ] || fail "no installed service in $prefix"
appdir=$work/app
daemon=$appdir/vurevevuvo

# The processes that run the service's executable, one a line: /proc/PID/exe
# is the same file (a test of the shell, no process per entry).
service_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$dir/exe" -ef "$daemon" ] && echo "${dir#/proc/}"
  done
  return 0
}

# Whether process $1 runs (a zombie has ended: its exe is gone).
alive() {
  [ -e "/proc/$1/exe" ]
}

# Waits until process $1 has ended.
wait_gone() {
  local i
  for i in $(seq 200); do
    alive "$1" || return 0
    sleep 0.05
  done
  fail "process $1 did not end"
}

case "$what" in
  unit)
    unit=$prefix/lib/systemd/system/vurevevuvo.service
    expect "$unit" '^Type=notify$' "Type=notify"
    expect "$unit" '^NotifyAccess=all$' "notifications from the daemon, not only the launcher"
    expect "$unit" '^WatchdogSec=[1-9]' "a watchdog"
    expect "$unit" '^PIDFile=/' "PIDFile"
    expect "$unit" '^EnvironmentFile=-/etc/default/vurevevuvo$' "the defaults file, optional"
    expect "$unit" '^ExecStart=/.* \$DAEMON_ARGS$' "options from the defaults file"
    expect "$unit" '^StartLimitIntervalSec=[1-9]' "a start limit interval"
    expect "$unit" '^StartLimitBurst=[1-9]' "a start limit burst"
    expect "$unit" '^Restart=on-failure$' "restart on failure"
    expect "$unit" '^RestartSec=[1-9]' "a pause before a restart"
    expect "$unit" '^RestartPreventExitStatus=1 2$' "no restart where it cannot help"
    expect "$unit" '^ExecReload=/bin/kill -HUP \$MAINPID$' "reload by SIGHUP"
    # Hardening, with the service's own places writable: in the board
    # layout the executable's directory (core.xml, the crash record) and the
    # PID file's directory.
    expect "$unit" '^ProtectSystem=strict$' "a read-only file system"
    expect "$unit" "^ReadWritePaths=$prefix/lib/vurevevuvo\$" "the executable's directory writable"
    for option in ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes; do
      expect "$unit" "^$option\$" "$option"
    done
    command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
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
    launch=("$init")
    if [ "$variant" = busybox ]; then
      busybox=$(command -v busybox) || { echo "SKIP: no busybox"; exit 77; }
      # The script's shell and every program it runs are BusyBox's.
      applets=$work/busybox-bin
      mkdir -p "$applets"
      for applet in sh readlink sleep kill cat cut basename dirname head mkdir rm; do
        ln -s "$busybox" "$applets/$applet"
      done
      launch=(env PATH="$applets" VUREVEVUVO_NO_LSB=1 "$applets/sh" "$init")
    fi
    # The defaults file is the script's; PIDFILE comes from it, so the test
    # shows that the file is read.
    export VUREVEVUVO_DEFAULTS=$work/defaults
    defaults() {
      PIDFILE=$1
      printf 'DAEMON=%s\nPIDFILE=%s\nVRV_FIELD_MARK="from the defaults file"\n' "$daemon" "$PIDFILE" \
        >"$VUREVEVUVO_DEFAULTS"
    }
    mkdir -p "$appdir/plugins"
    cp "$prefix/lib/vurevevuvo/vurevevuvo" "$daemon"
    run() {
      local expected=$1
      shift
      local status=0
      "${launch[@]}" "$@" >"$work/out" 2>&1 || status=$?
      [ "$status" = "$expected" ] || { cat "$work/out"; fail "$* gave $status, expected $expected"; }
    }
    one_service() {
      local pids
      pids=$(service_pids)
      [ "$(echo "$pids" | grep -c .)" = 1 ] || fail "$1: services running: ${pids:-none}"
      echo "$pids"
    }

    # The ordinary life.
    defaults "$work/vurevevuvo.pid"
    run 3 status
    run 0 start
    pid=$(cat "$PIDFILE")
    alive "$pid" || fail "no daemon after start"
    tr '\0' '\n' <"/proc/$pid/environ" >"$work/environ"
    expect "$work/environ" '^VRV_FIELD_MARK=from the defaults file$' "the defaults reach the service"
    run 0 status
    expect "$work/out" "running \\(pid $pid\\)" "status names the PID"
    run 0 start
    expect "$work/out" "already running" "a second start is refused"
    [ "$(cat "$PIDFILE")" = "$pid" ] || fail "a second start replaced the daemon"
    [ "$(one_service "second start")" = "$pid" ] || fail "a second start started another service"
    # reload and force-reload: SIGHUP, the service reads core.xml again,
    # applies it and leaves it as it is. The file is made large (60,000
    # bytes of comment), so that the daemon's count of bytes read shows
    # that it was read.
    rchar() { sed -n 's/^rchar: //p' "/proc/$pid/io"; }
    for action in reload force-reload; do
      printf '<Kolt><!-- %s --><Memory Throttling="0"/></Kolt>\n' "$(head -c 60000 /dev/zero | tr '\0' x)" \
        >"$appdir/core.xml"
      cp "$appdir/core.xml" "$work/core.written"
      before=$(rchar)
      run 0 "$action"
      for _ in $(seq 600); do
        [ $(($(rchar) - before)) -ge 60000 ] && break
        sleep 0.05
      done
      [ $(($(rchar) - before)) -ge 60000 ] || fail "$action: the settings were not read again"
      cmp -s "$appdir/core.xml" "$work/core.written" || fail "$action: the settings file was rewritten"
      [ "$(one_service "$action")" = "$pid" ] || fail "$action restarted the service"
    done
    run 0 restart
    newpid=$(cat "$PIDFILE")
    [ "$newpid" != "$pid" ] || fail "restart kept the old daemon"
    alive "$pid" && fail "restart left the old daemon running"
    [ -e "$appdir/core.xml" ] || fail "the daemon did not run in its own directory"
    run 0 stop
    wait_gone "$newpid"
    [ ! -e "$PIDFILE" ] || fail "the daemon left its PID file"
    run 3 status
    run 0 stop
    run 7 reload
    run 2 bogus

    # A PID file naming a process that is not the service: never signalled.
    sleep 300 &
    other=$!
    others+=("$other")
    echo "$other" >"$PIDFILE"
    run 1 status
    expect "$work/out" "not running but .* exists" "status sees no service"
    run 0 stop
    expect "$work/out" "stale" "stop calls the PID file stale"
    alive "$other" || fail "stop signalled a process that is not the service"
    [ ! -e "$PIDFILE" ] || fail "stop kept the stale PID file"
    # start goes on over it, and so does the service itself.
    echo "$other" >"$PIDFILE"
    run 0 start
    pid=$(cat "$PIDFILE")
    [ "$pid" != "$other" ] || fail "start kept the other program's PID file"
    [ "$(one_service "start over a reused PID")" = "$pid" ] || fail "the PID file does not name the service"
    alive "$other" || fail "start signalled a process that is not the service"

    # A crashed service leaves its PID file: the next start removes it.
    kill -KILL "$pid"
    wait_gone "$pid"
    [ -e "$PIDFILE" ] || fail "the PID file is not left behind"
    run 1 status
    run 0 start
    newpid=$(cat "$PIDFILE")
    [ "$newpid" != "$pid" ] || fail "start after a crash kept the old PID"
    [ "$(one_service "start after a crash")" = "$newpid" ] || fail "the PID file does not name the service"
    run 0 stop
    wait_gone "$newpid"

    # A service that cannot create its PID file (its directory cannot be
    # made: a file is in the way) does not start: a second one would not
    # see it. Nothing is left running.
    : >"$work/not-a-directory"
    defaults "$work/not-a-directory/vurevevuvo.pid"
    run 1 start
    expect "$work/out" "failed \\(1\\)" "start reports the failure"
    # The daemon may still be on its way out once the launcher has the
    # status; it must end.
    for pid in $(service_pids); do wait_gone "$pid"; done
    run 3 status
    ;;
  man)
    page=$prefix/share/man/man8/vurevevuvo.8
    [ -f "$page" ] || fail "no installed manual page"
    out=$("$groff" -man -ww -z "$page" 2>&1) || true
    [ -z "$out" ] || { echo "$out"; fail "the manual page renders with warnings"; }
    ! grep -nE '@[A-Z_]+@' "$page" || fail "placeholders left in the manual page"
    expect "$page" "$prefix/lib/vurevevuvo/vurevevuvo" "the executable under the prefix"
    expect "$page" "$prefix/sbin/vurevevuvo" "the wrapper under the prefix"
    expect "$page" "$prefix/etc/init.d/vurevevuvo" "the init script under the prefix"
    expect "$page" "$prefix/share/doc/vurevevuvo/plugins.md" "the guide under the prefix"
    expect "$page" '^\.SH ENVIRONMENT$' "an ENVIRONMENT section"
    expect "$page" '^\.B \\-\\-verbose$' "--verbose"
    expect "$page" 'Accepted for old start scripts and without effect' "-d as the usage text has it"
    for option in plugins state\\\\-dir clear\\\\-crashes; do
      expect "$page" "^\\.BR? \\\\-\\\\-$option" "--$option"
    done
    expect "$page" 'force\\-reload' "the init script's force-reload"
    expect "$page" 'RestartPreventExitStatus' "what systemd does with the exit statuses"
    ;;
  *) fail "unknown check $what" ;;
esac
echo "PASS"
