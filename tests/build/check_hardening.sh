#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks an executable for the hardening a distribution expects:
#
#   check_hardening.sh READELF EXECUTABLE STACK_PROTECTOR FORTIFY
#
# PIE (ELF type DYN), a GNU_RELRO segment and immediate binding (BIND_NOW,
# or NOW in FLAGS_1) for full RELRO; with STACK_PROTECTOR=1 an import of
# __stack_chk_fail, with FORTIFY=1 an import of at least one of glibc's
# checked functions (__*_chk). Exits 77 (skipped) when READELF is empty or
# missing, 1 with every failed check listed.
set -u
readelf=$1 exe=$2 stack=$3 fortify=$4

if [ -z "$readelf" ] || ! command -v "$readelf" >/dev/null; then
  echo "no readelf for this target: skipped"
  exit 77
fi
if ! header=$("$readelf" -hW "$exe") || ! segments=$("$readelf" -lW "$exe") ||
   ! dynamic=$("$readelf" -dW "$exe") || ! symbols=$("$readelf" --dyn-syms -W "$exe"); then
  echo "FAIL: $readelf cannot read $exe"
  exit 1
fi
# Undefined dynamic symbols, without their version: the imports.
imports=$(awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' <<<"$symbols")

failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok:   $what"
  else
    echo "FAIL: $what"
    failed=1
  fi
}
is_pie() { grep -Eq '^ *Type: +DYN' <<<"$header"; }
has_relro() { grep -Eq '^ *GNU_RELRO ' <<<"$segments"; }
binds_now() { grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*Flags:.* NOW( |$)' <<<"$dynamic"; }
imports_stack_chk() { grep -qx '__stack_chk_fail' <<<"$imports"; }
imports_checked() { grep -E '^__[A-Za-z0-9_]+_chk$' <<<"$imports" | grep -vqx '__stack_chk_fail'; }

check "position-independent executable (ELF type DYN)" is_pie
check "GNU_RELRO segment" has_relro
check "symbols bound at load time (BIND_NOW / FLAGS_1 NOW)" binds_now
if [ "$stack" = 1 ]; then
  check "stack protector (imports __stack_chk_fail)" imports_stack_chk
fi
if [ "$fortify" = 1 ]; then
  check "_FORTIFY_SOURCE (imports a checked function __*_chk)" imports_checked
fi
if [ "$failed" -ne 0 ]; then
  echo "--- $exe as $readelf shows it:"
  grep -E '^ *Type:' <<<"$header"
  grep -E '^ *(LOAD|GNU_RELRO) ' <<<"$segments"
  grep -E '\((FLAGS|FLAGS_1|BIND_NOW)\)' <<<"$dynamic"
  echo "checked functions imported: $(grep -E '^__[A-Za-z0-9_]+_chk' <<<"$imports" | tr '\n' ' ')"
fi
exit "$failed"
