#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The SDK as a plugin author meets it, one step a test, on the one install
# that the SDK tests share:
#   prefix        install the project into a fresh PREFIX (everything that
#                 was there is removed) and check what it holds: the files,
#                 an empty plugins directory, one version, the paths in the
#                 service files, the guides' links;
#   find_package  a C plugin built against the prefix alone through
#                 find_package and installed into its plugins directory;
#   pkg_config    the same plugin through pkg-config, and the guide's first
#                 plugin as it stands in the installed guide;
#   cpp           a C++ plugin with its unit test on the fake host, installed
#                 into the plugins directory;
#   examples      the installed examples with their fake-host tests;
#   service       the installed service, by its bare name through PATH, loads
#                 the three plugins installed above; through a symbolic link
#                 it does not.
# Each plugin exports its entry points and nothing else.
#
# The plugin projects are built with the build's own generator and build
# tool, with as many jobs as there are CPUs: what they show is the SDK, not
# the generator.
#
#   sdk_install_test.sh STEP PREFIX BUILD_DIR SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER VERSION GENERATOR MAKE_PROGRAM
set -euo pipefail
step=$1 prefix=$2 build=$3 src=$4 cmake=$5 cc=$6 cxx=$7 version=$8 generator=$9 make_program=${10}
ctest=$(dirname "$cmake")/ctest
source "$src/tests/sdk/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
appdir=$prefix/lib/vurevevuvo

# exports_only SO NAME...: the shared object defines exactly these dynamic
# symbols (the entry points): nothing of its own leaks out of a hidden
# build. The C++ standard library's template instances (std::... and its
# __gnu_cxx helpers) keep the visibility the library's headers give them, so
# they are not counted.
exports_only() {
  local so=$1; shift
  local want have
  want=$(printf '%s\n' "$@" | sort)
  have=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -Ev '^_Z(GV)?(TI|TS|TV|TT|Z)?N?(St|9__gnu_cxx)' | sort)
  [ "$have" = "$want" ] || fail "$(basename "$so") exports [$(echo $have)], expected [$(echo $want)]"
}

# project SOURCE NAME [CMAKE_ARG...]: configures the plugin project SOURCE
# against the prefix alone in $work/NAME and builds it, its output in
# $work/NAME.log.
jobs=$(nproc)
project() {
  local source=$1 dir=$work/$2
  shift 2
  "$cmake" -S "$source" -B "$dir" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" >"$dir.log" 2>&1 &&
    "$cmake" --build "$dir" -j "$jobs" >>"$dir.log" 2>&1
}

# Every relative link of a guide leads somewhere.
check_links() {
  local doc=$1 link
  for link in $(grep -oE '\]\([^)#]+' "$doc" | sed 's/^](//' | grep -vE '^[a-z]+:'); do
    [ -e "$(dirname "$doc")/$link" ] || fail "broken link in $doc: $link"
  done
}

# The flags and the plugins directory from the installed .pc file.
pkg_config() {
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  cflags=$(pkg-config --cflags vurevevuvo-plugin) || fail "pkg-config --cflags"
  cflags=${cflags%% }
  plugindir=$(pkg-config --variable=plugindir vurevevuvo-plugin)
}

case "$step" in
  prefix)
    rm -rf "$prefix"
    "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
    for f in lib/vurevevuvo/vurevevuvo sbin/vurevevuvo include/vurevevuvo/plugin.h include/vurevevuvo/version.h \
             include/vurevevuvo/fake_host.h lib/libvurevevuvo_fake_host.a \
             lib/cmake/vurevevuvo/vurevevuvoConfig.cmake lib/cmake/vurevevuvo/vurevevuvoConfigVersion.cmake \
             lib/cmake/vurevevuvo/vurevevuvoPlugin.cmake lib/cmake/vurevevuvo/toolchain-armhf.cmake \
             share/doc/vurevevuvo/examples/CMakeLists.txt share/doc/vurevevuvo/examples/tests/example_test.h share/doc/vurevevuvo/examples/tests/responder_test.cpp \
             share/doc/vurevevuvo/examples/support/example_support.c \
             lib/vurevevuvo/examples/event_logger.so lib/vurevevuvo/examples/video_source.so \
             lib/vurevevuvo/examples/requester.so lib/vurevevuvo/examples/responder.so \
             lib/cmake/vurevevuvo/vurevevuvoTargets.cmake lib/pkgconfig/vurevevuvo-plugin.pc \
             share/man/man8/vurevevuvo.8 share/doc/vurevevuvo/docs/plugins.md share/doc/vurevevuvo/README.md \
             lib/systemd/system/vurevevuvo.service etc/init.d/vurevevuvo; do
      [ -e "$prefix/$f" ] || fail "not installed: $f"
    done
    # A staged install (DESTDIR), as a package build makes one: every file
    # lands in the staging tree, and the install manifest names the
    # installed paths without DESTDIR, the files made at install time (unit,
    # init script, manual page, pkg-config file, wrapper) among them.
    stage=$work/stage
    DESTDIR=$stage "$cmake" --install "$build" --prefix /opt/vrv >"$work/stage.log" ||
      { cat "$work/stage.log"; fail "staged install"; }
    manifest=$build/install_manifest.txt
    for f in lib/systemd/system/vurevevuvo.service etc/init.d/vurevevuvo share/man/man8/vurevevuvo.8 \
             lib/pkgconfig/vurevevuvo-plugin.pc sbin/vurevevuvo lib/vurevevuvo/vurevevuvo; do
      [ -e "$stage/opt/vrv/$f" ] || fail "staged install: not in the staging tree: $f"
      grep -qx "/opt/vrv/$f" "$manifest" || fail "install manifest: no /opt/vrv/$f"
    done
    ! grep -n "$stage" "$manifest" || fail "install manifest names the staging tree"
    [ -d "$appdir/plugins" ] || fail "no plugins directory beside the executable"
    [ -z "$(ls -A "$appdir/plugins")" ] || fail "the installed plugins/ must be empty: $(ls "$appdir/plugins")"
    # One version: the project's, in the header (the CMake package's is
    # checked by the sample project) and in the pkg-config file.
    expect "$prefix/include/vurevevuvo/version.h" "^#define PE_SDK_VERSION_STRING \"$version\"$" "version in the header"
    pkg_config
    [ "$cflags" = "-I$prefix/include" ] || fail "pkg-config cflags: $cflags"
    [ "$plugindir" = "$appdir/plugins" ] || fail "pkg-config plugindir: $plugindir"
    [ "$(pkg-config --modversion vurevevuvo-plugin)" = "$version" ] || fail "pkg-config version: $(pkg-config --modversion vurevevuvo-plugin)"
    [ -x "$prefix/sbin/vurevevuvo" ] && [ ! -L "$prefix/sbin/vurevevuvo" ] || fail "sbin/vurevevuvo must be an executable wrapper, not a link"
    # Paths in the service files follow the prefix given to `cmake --install`.
    expect "$prefix/lib/systemd/system/vurevevuvo.service" "^ExecStart=$appdir/vurevevuvo " "unit ExecStart"
    expect "$prefix/etc/init.d/vurevevuvo" "DAEMON=\\\$\\{DAEMON:-$appdir/vurevevuvo\\}" "init script DAEMON"
    # Installed and in the source tree.
    for doc in plugins.md install.md; do
      check_links "$prefix/share/doc/vurevevuvo/docs/$doc"
      check_links "$src/docs/$doc"
    done
    ;;
  find_package)
    # Configure, build and install into the installed service's plugins
    # directory (vurevevuvo_PLUGIN_DIR, relative to the install prefix as a
    # staged install needs it: the plugin installs under the service's
    # prefix).
    project "$src/tests/sdk/sample_plugin" sample -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_COMPILER="$cc" &&
      "$cmake" --install "$work/sample" >>"$work/sample.log" 2>&1 || { cat "$work/sample.log"; fail "find_package build"; }
    [ -e "$appdir/plugins/sample_plugin.so" ] || fail "find_package build did not install into vurevevuvo_PLUGIN_DIR"
    exports_only "$appdir/plugins/sample_plugin.so" IOCTL Load
    ;;
  pkg_config)
    pkg_config
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fvisibility=hidden -shared -fPIC -DSAMPLE_PLUGIN_ID=0x7E570002u \
      $cflags "$src/tests/sdk/sample_plugin/sample_plugin.c" -o "$plugindir/sample_pc.so" || fail "pkg-config build"
    exports_only "$plugindir/sample_pc.so" IOCTL Load
    # The guide's first plugin, as it stands in the installed guide.
    guide=$prefix/share/doc/vurevevuvo/docs/plugins.md
    awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on {print}' "$guide" >"$work/hello.c"
    grep -q 'int32_t Load' "$work/hello.c" || fail "no first plugin found in $guide"
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fvisibility=hidden -shared -fPIC $cflags "$work/hello.c" \
      -o "$work/hello.so" || fail "the guide's first plugin does not build"
    exports_only "$work/hello.so" IOCTL Load
    ;;
  cpp)
    # -Wpedantic -Werror and no extern "C" of its own; its unit test on the
    # installed fake host.
    project "$src/tests/sdk/cpp_plugin" cpp -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CXX_COMPILER="$cxx" ||
      { cat "$work/cpp.log"; fail "C++ plugin build"; }
    exports_only "$work/cpp/archiver.so" Close IOCTL Load Open Read Unload Write
    "$ctest" --test-dir "$work/cpp" -j "$jobs" --output-on-failure >>"$work/cpp.log" 2>&1 || { cat "$work/cpp.log"; fail "C++ plugin's fake-host test"; }
    "$cmake" --install "$work/cpp" >>"$work/cpp.log" 2>&1 || { cat "$work/cpp.log"; fail "C++ plugin install"; }
    [ -e "$appdir/plugins/archiver.so" ] || fail "the C++ plugin was not installed into the plugins directory"
    ;;
  examples)
    # From the installed tree alone.
    project "$prefix/share/doc/vurevevuvo/examples" examples -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" ||
      { cat "$work/examples.log"; fail "examples build"; }
    for p in event_logger video_source requester responder; do
      [ -e "$work/examples/$p.so" ] || fail "examples build made no $p.so"
    done
    exports_only "$work/examples/event_logger.so" Close IOCTL Load Open Unload Write
    "$ctest" --test-dir "$work/examples" -j "$jobs" --output-on-failure >>"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "examples' tests"; }
    "$ctest" --test-dir "$work/examples" -N | grep -q "Total Tests: [1-9]" || fail "the examples build registered no tests"
    ;;
  service)
    # By its bare name through PATH: that finds the wrapper, which starts
    # the real executable beside plugins/. Every plugin has had both
    # documents of the core, and core.xml is written.
    rm -f "$appdir"/sample-*.out "$appdir"/archiver-*.out "$appdir/core.xml"
    documents_arrived() {
      local id
      for id in 7e570001 7e570002; do grep -q '<Memory ID=' "$appdir/sample-$id.out" 2>/dev/null || return 1; done
      grep -q '<Modules>' "$appdir/archiver-7e570003.out" 2>/dev/null && [ -e "$appdir/core.xml" ]
    }
    status=0
    PATH="$prefix/sbin:$PATH" run_foreground vurevevuvo "$work/run.log" documents_arrived || status=$?
    [ "$status" -eq 0 ] || { cat "$work/run.log"; fail "exit status $status after SIGTERM"; }
    for id in 7e570001 7e570002; do
      out=$appdir/sample-$id.out
      [ -e "$out" ] || { cat "$work/run.log"; fail "plugin $id got no IOCTL request 2"; }
      expect "$out" '^<\?xml \?><Kolt Delta="0"><Modules><Module Name="Core"' "status document for $id"
      expect "$out" 'Filename="sample_plugin.so" Opened="1" OpenCode="0" LoadTime="-?[0-9]+" OpenTime="-?[0-9]+" ID="2119630849"' "sample_plugin.so listed"
      expect "$out" 'Filename="sample_pc.so" Opened="1" OpenCode="0" LoadTime="-?[0-9]+" OpenTime="-?[0-9]+" ID="2119630850"' "sample_pc.so listed"
      expect "$out" 'Filename="archiver.so" Opened="1" OpenCode="0" LoadTime="-?[0-9]+" OpenTime="-?[0-9]+" ID="2119630851"' "archiver.so listed"
      expect "$out" '<Memory ID="-2147483648" Throttling="[01]" />' "settings document for $id"
    done
    expect "$appdir/archiver-7e570003.out" '^<\?xml \?><Kolt Delta="0"><Modules>' "status document for the C++ plugin"
    [ -e "$appdir/core.xml" ] || fail "core.xml not written beside the executable"

    # A symbolic link is not followed: started through one, the service
    # looks for plugins/ and writes core.xml beside the link. This is why
    # the sbin entry is a wrapper.
    mkdir "$work/linked"
    ln -s "$appdir/vurevevuvo" "$work/linked/vurevevuvo"
    rm -f "$appdir"/sample-*.out
    status=0
    run_foreground "$work/linked/vurevevuvo" "$work/linked.log" test -e "$work/linked/core.xml" || status=$?
    [ "$status" -eq 0 ] || { cat "$work/linked.log"; fail "exit status $status through the link"; }
    [ -e "$work/linked/core.xml" ] || fail "through a link, core.xml should be written beside the link"
    [ ! -e "$appdir/sample-7e570001.out" ] || fail "through a link, the plugins beside the real executable should not load"
    ;;
  *) fail "unknown step $step" ;;
esac
echo "PASS"
