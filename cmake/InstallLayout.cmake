# SPDX-License-Identifier: MIT
# Where `cmake --install` puts things. Paths are relative to the install
# prefix unless given absolute, and follow GNUInstallDirs: libdir is
# lib/<multiarch triplet> under /usr on Debian, lib elsewhere. By default
# the service looks for "plugins" in the directory of the path it was
# started through and keeps "core.xml" in it, so the executable gets a
# directory of its own, with plugins/ inside; VRV_STATE_DIR and
# VRV_PLUGIN_DIRS move them for the installed unit and init script.
include_guard(GLOBAL)
include(GNUInstallDirs)

# GNUInstallDirs gives /etc for the full path of sysconfdir under /usr, and
# etc (under the prefix) elsewhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_vrv_sysconfdir "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
else()
  set(_vrv_sysconfdir "${CMAKE_INSTALL_SYSCONFDIR}")
endif()
# The unit directory is systemd's own (systemd.pc: /lib/systemd/system on
# Debian 12) for a system install under /usr, and lib/systemd/system under
# any other prefix.
set(_vrv_unitdir "lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_vrv_systemd_unitdir systemd systemdsystemunitdir)
  endif()
  if(_vrv_systemd_unitdir)
    set(_vrv_unitdir "${_vrv_systemd_unitdir}")
  else()
    set(_vrv_unitdir "/lib/systemd/system")
  endif()
endif()

set(VRV_INSTALL_APPDIR "${CMAKE_INSTALL_LIBDIR}/vurevevuvo" CACHE STRING
  "Directory of the executable; plugins/ and core.xml live in it unless VRV_PLUGIN_DIRS and VRV_STATE_DIR say otherwise")
set(VRV_INSTALL_SBINDIR "${CMAKE_INSTALL_SBINDIR}" CACHE STRING "Directory of the start wrapper")
set(VRV_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}" CACHE STRING "Directory of vurevevuvo/plugin.h")
set(VRV_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}" CACHE STRING "Directory of the fake host library")
set(VRV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vurevevuvo" CACHE STRING "Directory of the CMake package")
set(VRV_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING "Directory of vurevevuvo-plugin.pc")
set(VRV_INSTALL_MANDIR "${CMAKE_INSTALL_MANDIR}" CACHE STRING "Root of the manual pages")
set(VRV_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vurevevuvo" CACHE STRING "Guides")
set(VRV_INSTALL_EXAMPLESDIR "${VRV_INSTALL_DOCDIR}/examples" CACHE STRING
  "The example sources, with the CMakeLists.txt that builds them")
set(VRV_INSTALL_SYSTEMDDIR "${_vrv_unitdir}" CACHE STRING "Directory of the systemd unit")
set(VRV_INSTALL_INITDIR "${_vrv_sysconfdir}/init.d" CACHE STRING "Directory of the SysV/BusyBox init script")
set(VRV_DEFAULTS_FILE "/etc/default/vurevevuvo" CACHE STRING
  "Settings file shared by the unit and the init script (read, not installed unless VRV_INSTALL_DEFAULTS_FILE)")
set(VRV_PIDFILE "/run/vurevevuvo.pid" CACHE STRING "PID file used by the unit and the init script")
set(VRV_STATE_DIR "" CACHE STRING
  "State directory (core.xml, the crash record) the unit and the init script give the service; empty: beside the executable")
set(VRV_PLUGIN_DIRS "" CACHE STRING
  "Plugin directories (DIR:DIR, searched in order) the unit and the init script give the service; empty: plugins/ beside the executable")
option(VRV_INSTALL_SBIN_WRAPPER "Install <sbindir>/vurevevuvo, a wrapper that starts the service" ON)
option(VRV_INSTALL_EXAMPLES "Install the built example plugins into <appdir>/examples/" ON)
option(VRV_INSTALL_SERVICE_FILES "Install the systemd unit and the init script" ON)
option(VRV_INSTALL_DEFAULTS_FILE "Install a commented VRV_DEFAULTS_FILE (a package's conffile)" OFF)
