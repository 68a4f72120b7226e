#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-building a plugin for the board from an installed SDK, as a plugin
# author does it: install this (armhf) build into a fresh prefix, build the
# out-of-tree sample plugin with the toolchain file installed with the SDK,
# and check that the result is a 32-bit ARM shared object that exports its
# entry points.
#
#   cross_plugin_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
build=$1 src=$2 cmake=$3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
toolchain=$prefix/lib/cmake/vurevevuvo/toolchain-armhf.cmake
[ -e "$toolchain" ] || fail "no toolchain file installed with the SDK"

"$cmake" -S "$src/tests/sdk/sample_plugin" -B "$work/plugin" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$work/build.log" 2>&1 &&
  "$cmake" --build "$work/plugin" >>"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "cross build"; }
so=$work/plugin/sample_plugin.so
header=$(readelf -h "$so")
grep -Eq 'Class: +ELF32' <<<"$header" || fail "not a 32-bit object: $header"
grep -Eq 'Machine: +ARM' <<<"$header" || fail "not ARM code: $header"
grep -Eq 'Type: +DYN' <<<"$header" || fail "not a shared object: $header"
readelf -A "$so" | grep -q 'Tag_ABI_VFP_args: VFP registers' || fail "not the hard-float ABI"
exports=$(readelf --dyn-syms -W "$so" | awk '$5 == "GLOBAL" && $7 != "UND" {print $8}' | sort | tr '\n' ' ')
[ "$exports" = "IOCTL Load " ] || fail "exports: [$exports], expected the entry points IOCTL Load"
# 64-bit file offsets, as the service has them on the board: from
# vurevevuvo_add_plugin and from the pkg-config flags alike.
grep -q -- '-D_FILE_OFFSET_BITS=64' "$work/plugin/compile_commands.json" ||
  fail "vurevevuvo_add_plugin built without -D_FILE_OFFSET_BITS=64"
cflags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags vurevevuvo-plugin) || fail "pkg-config --cflags"
[[ " $cflags " == *" -D_FILE_OFFSET_BITS=64 "* ]] || fail "pkg-config Cflags without -D_FILE_OFFSET_BITS=64: $cflags"
echo "PASS"
