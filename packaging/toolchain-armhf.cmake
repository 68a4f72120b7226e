# SPDX-License-Identifier: MIT
# Toolchain file for building vurevevuvo plugins for the recorder's board:
# 32-bit ARM, hard float, with Debian's arm-linux-gnueabihf compilers
# (apt-get install gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf). The
# target's own libraries, where a plugin needs any, are Debian's multiarch
# ":armhf" packages beside the build machine's.
#
#   cmake -S my_plugin -B build-arm \
#         -DCMAKE_TOOLCHAIN_FILE=<prefix>/share/cmake/vurevevuvo/toolchain-armhf.cmake \
#         -DCMAKE_PREFIX_PATH=<prefix of an SDK installed from an armhf build>
#
# The SDK found must be one built for the board: its fake host library is
# ARM code, and find_package refuses an SDK built for another pointer size.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VRV_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VRV_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VRV_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VRV_TARGET_TRIPLET})

# Never pick up a library or package configuration of the build machine.
set(CMAKE_IGNORE_PATH
  /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu
  /lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu
  /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VRV_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Unit tests (the fake host's) run under user-mode emulation when qemu-arm
# is installed (apt-get install qemu-user).
find_program(VRV_QEMU_ARM qemu-arm)
if(VRV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRV_QEMU_ARM})
endif()
