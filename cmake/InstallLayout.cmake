# Where `cmake --install` puts things. Paths are relative to the install
# prefix unless given absolute. The service looks for "plugins" in the
# directory of the path it was started through and keeps "core.xml" in it,
# so the executable gets a directory of its own, with plugins/ inside.
include_guard(GLOBAL)

set(VRV_INSTALL_APPDIR "lib/vurevevuvo" CACHE STRING
  "Directory of the executable; plugins/ and core.xml live in it")
set(VRV_INSTALL_SBINDIR "sbin" CACHE STRING "Directory of the start wrapper")
set(VRV_INSTALL_INCLUDEDIR "include" CACHE STRING "Directory of vurevevuvo/plugin.h")
set(VRV_INSTALL_CMAKEDIR "share/cmake/vurevevuvo" CACHE STRING "Directory of the CMake package")
set(VRV_INSTALL_PKGCONFIGDIR "share/pkgconfig" CACHE STRING "Directory of vurevevuvo-plugin.pc")
set(VRV_INSTALL_MANDIR "share/man" CACHE STRING "Root of the manual pages")
set(VRV_INSTALL_DOCDIR "share/doc/vurevevuvo" CACHE STRING "Guides and example sources")
set(VRV_INSTALL_SYSTEMDDIR "lib/systemd/system" CACHE STRING "Directory of the systemd unit")
set(VRV_INSTALL_INITDIR "etc/init.d" CACHE STRING "Directory of the SysV/BusyBox init script")
set(VRV_PIDFILE "/run/vurevevuvo.pid" CACHE STRING "PID file used by the unit and the init script")
option(VRV_INSTALL_SBIN_WRAPPER "Install <sbindir>/vurevevuvo, a wrapper that starts the service" ON)
option(VRV_INSTALL_EXAMPLES "Install the built example plugins into lib/vurevevuvo/examples/" ON)
option(VRV_INSTALL_SERVICE_FILES "Install the systemd unit and the init script" ON)
