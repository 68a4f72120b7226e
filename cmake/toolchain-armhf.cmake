# SPDX-License-Identifier: MIT
# Cross build for the recorder's board: 32-bit ARM, hard float, with Debian's
# arm-linux-gnueabihf compilers. The target's libraries are Debian's multiarch
# ":armhf" packages, installed beside the host's own, so the sysroot is the
# host's root: headers in /usr/include (and its arm-linux-gnueabihf
# subdirectory), libraries in /usr/lib/arm-linux-gnueabihf.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# scripts/test --target armhf installs everything this needs.
# The compilers, the target and the paths never to search are those of the
# toolchain file installed for plugin authors; the service's own build adds
# what the service needs.
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/toolchain-armhf.cmake)

# pkg-config answers for the target only (libdaemon, TinyXML).
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries run under user-mode emulation. The loader of the target is
# Debian's multiarch one (/lib/ld-linux-armhf.so.3, from libc6:armhf), which
# finds every armhf library in /usr/lib/arm-linux-gnueabihf, so the
# emulator needs no prefix of its own: one C library for the service and for
# wxWidgets, libdaemon and TinyXML alike.
find_program(VRV_QEMU_ARM qemu-arm REQUIRED)
