# SPDX-License-Identifier: MIT
# `cmake --install` rules. Layout under the prefix (see docs/install.md;
# <libdir> is GNUInstallDirs' lib, or lib/<triplet> under /usr on Debian):
#
#   <libdir>/vurevevuvo/vurevevuvo     the service; its working directory
#   <libdir>/vurevevuvo/plugins/       the plugins it loads: installed empty
#   <libdir>/vurevevuvo/examples/*.so  the example plugins (copy or link them
#                                      into plugins/ to run them)
#   <libdir>/vurevevuvo/core.xml       written by the service at every start
#                                      (in VRV_STATE_DIR when that is set)
#   sbin/vurevevuvo                    wrapper that starts the service
#   include/vurevevuvo/plugin.h        the plugin SDK header, with version.h
#   include/vurevevuvo/fake_host.h     the fake host for plugin tests
#   <libdir>/libvurevevuvo_fake_host.a its library
#   <libdir>/cmake/vurevevuvo/         find_package(vurevevuvo), the armhf
#                                      toolchain file for plugins
#   <libdir>/pkgconfig/vurevevuvo-plugin.pc
#   share/man/man8/vurevevuvo.8
#   share/doc/vurevevuvo/              README.md, docs/ (plugins.md,
#                                      install.md, arm.md), examples/ (the
#                                      sources with their CMakeLists.txt)
#   lib/systemd/system/vurevevuvo.service   (systemd's own directory under /usr)
#   etc/init.d/vurevevuvo              (/etc/init.d under /usr)
#
# Components: runtime (service, wrapper, unit, init script, manual page), sdk (headers, fake host, CMake package, pkg-config file,
# guide, example sources), examples (the example plugins in
# <libdir>/vurevevuvo/examples/).
include(InstallLayout)
include(CMakePackageConfigHelpers)

# The value of an install path as the install step sees it: absolute paths
# stay, relative ones are taken under the prefix given to `cmake --install`.
function(vrv_install_time_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

# Installs a file made from a template when `cmake --install` runs, so that
# the paths in it follow the --prefix given then, not the one configured.
# The file is written straight to its destination: installs into different
# prefixes may run at the same time from one build tree.
function(vrv_install_configured template destination component)
  cmake_parse_arguments(ARG "PROGRAM" "RENAME" "" ${ARGN})
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  if(ARG_RENAME)
    set(name "${ARG_RENAME}")
  endif()
  vrv_install_time_path(appdir "${VRV_INSTALL_APPDIR}")
  vrv_install_time_path(sbindir "${VRV_INSTALL_SBINDIR}")
  vrv_install_time_path(docdir "${VRV_INSTALL_DOCDIR}")
  vrv_install_time_path(systemddir "${VRV_INSTALL_SYSTEMDDIR}")
  vrv_install_time_path(initdir "${VRV_INSTALL_INITDIR}")
  vrv_install_time_path(dest "${destination}")
  set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(ARG_PROGRAM)
    list(APPEND perms OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  install(CODE "
    set(VRV_APPDIR \"${appdir}\")
    set(VRV_SBINDIR \"${sbindir}\")
    set(VRV_DOCDIR \"${docdir}\")
    set(VRV_SYSTEMDDIR \"${systemddir}\")
    set(VRV_INITDIR \"${initdir}\")
    set(VRV_DEFAULTS_FILE \"${VRV_DEFAULTS_FILE}\")
    set(VRV_SERVICE_ARGS \"${VRV_SERVICE_ARGS}\")
    set(VRV_UNIT_WRITABLE \"${VRV_UNIT_WRITABLE}\")
    string(REPLACE \"%APPDIR%\" \"\${VRV_APPDIR}\" VRV_UNIT_WRITABLE \"\${VRV_UNIT_WRITABLE}\")
    set(VRV_PC_CFLAGS \"${VRV_PC_CFLAGS}\")
    set(VRV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VRV_PIDFILE \"${VRV_PIDFILE}\")
    set(VRV_INSTALL_APPDIR \"${VRV_INSTALL_APPDIR}\")
    set(VRV_INSTALL_SBINDIR \"${VRV_INSTALL_SBINDIR}\")
    set(VRV_INSTALL_INCLUDEDIR \"${VRV_INSTALL_INCLUDEDIR}\")
    set(VRV_WRAPPER_TO_APPDIR \"${VRV_WRAPPER_TO_APPDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(_installed \"${dest}/${name}\")
    set(_out \"\$ENV{DESTDIR}\${_installed}\")
    message(STATUS \"Installing: \${_out}\")
    configure_file(\"${template}\" \"\${_out}\" @ONLY FILE_PERMISSIONS ${perms})
    # The manifest names installed files as file(INSTALL) does: without
    # DESTDIR, which packagers' tools add themselves.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_installed}\")
  " COMPONENT ${component})
endfunction()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# What the unit and the init script add to the service's command line, and
# what the unit lets it write under ProtectSystem=strict: its state
# directory (StateDirectory= under /var/lib) or, in the board's layout, the
# executable's directory, where core.xml lives; and the PID file's
# directory (RuntimeDirectory= for a directory of its own under /run).
set(VRV_SERVICE_ARGS "")
if(VRV_STATE_DIR)
  string(APPEND VRV_SERVICE_ARGS " --state-dir ${VRV_STATE_DIR}")
endif()
if(VRV_PLUGIN_DIRS)
  string(APPEND VRV_SERVICE_ARGS " --plugins ${VRV_PLUGIN_DIRS}")
endif()
if(VRV_STATE_DIR MATCHES "^/var/lib/(.+)$")
  set(VRV_UNIT_WRITABLE "StateDirectory=${CMAKE_MATCH_1}")
elseif(VRV_STATE_DIR)
  set(VRV_UNIT_WRITABLE "ReadWritePaths=${VRV_STATE_DIR}")
else()
  # The executable's directory as the install step places it.
  set(VRV_UNIT_WRITABLE "ReadWritePaths=%APPDIR%")
endif()
get_filename_component(_vrv_piddir "${VRV_PIDFILE}" DIRECTORY)
if(_vrv_piddir MATCHES "^/run/(.+)$")
  string(APPEND VRV_UNIT_WRITABLE "\nRuntimeDirectory=${CMAKE_MATCH_1}")
else()
  string(APPEND VRV_UNIT_WRITABLE "\nReadWritePaths=${_vrv_piddir}")
endif()
# Plugins for a 32-bit target are built with 64-bit file offsets, as the
# service is (a file past 2 GiB on a recorder is the rule).
set(VRV_PC_CFLAGS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VRV_PC_CFLAGS " -D_FILE_OFFSET_BITS=64")
endif()

# --- runtime ---------------------------------------------------------------
install(TARGETS vurevevuvo RUNTIME DESTINATION ${VRV_INSTALL_APPDIR} COMPONENT runtime)
# An empty plugins/, so the load pass finds its directory; the plugins in it
# are the integrator's choice.
install(DIRECTORY DESTINATION ${VRV_INSTALL_APPDIR}/plugins COMPONENT runtime)
# The manual page names the installed paths, like the unit.
vrv_install_configured(${PROJECT_SOURCE_DIR}/docs/vurevevuvo.8.in ${VRV_INSTALL_MANDIR}/man8 runtime)

if(VRV_INSTALL_SBIN_WRAPPER)
  if(IS_ABSOLUTE "${VRV_INSTALL_SBINDIR}" OR IS_ABSOLUTE "${VRV_INSTALL_APPDIR}")
    message(FATAL_ERROR "VRV_INSTALL_SBIN_WRAPPER needs relative VRV_INSTALL_SBINDIR and VRV_INSTALL_APPDIR")
  endif()
  file(RELATIVE_PATH VRV_WRAPPER_TO_APPDIR "/prefix/${VRV_INSTALL_SBINDIR}" "/prefix/${VRV_INSTALL_APPDIR}")
  vrv_install_configured(${_pkg}/vurevevuvo-wrapper.sh.in ${VRV_INSTALL_SBINDIR} runtime
    PROGRAM RENAME vurevevuvo)
endif()

if(VRV_INSTALL_SERVICE_FILES)
  vrv_install_configured(${_pkg}/vurevevuvo.service.in ${VRV_INSTALL_SYSTEMDDIR} runtime)
  vrv_install_configured(${_pkg}/vurevevuvo.init.in ${VRV_INSTALL_INITDIR} runtime
    PROGRAM RENAME vurevevuvo)
endif()
if(VRV_INSTALL_DEFAULTS_FILE)
  get_filename_component(_vrv_defaults_dir "${VRV_DEFAULTS_FILE}" DIRECTORY)
  get_filename_component(_vrv_defaults_name "${VRV_DEFAULTS_FILE}" NAME)
  install(FILES ${_pkg}/vurevevuvo.default DESTINATION ${_vrv_defaults_dir} RENAME ${_vrv_defaults_name}
    COMPONENT runtime)
endif()

# --- sdk -------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/plugin_api/vurevevuvo/plugin.h
  ${VRV_PLUGIN_API_GENERATED}/vurevevuvo/version.h
  ${PROJECT_SOURCE_DIR}/plugin_api/fake_host/vurevevuvo/fake_host.h
  DESTINATION ${VRV_INSTALL_INCLUDEDIR}/vurevevuvo COMPONENT sdk)
set_target_properties(vrv_plugin_api PROPERTIES EXPORT_NAME plugin_api)
install(TARGETS vrv_plugin_api vrv_fake_host EXPORT vurevevuvoTargets
  ARCHIVE DESTINATION ${VRV_INSTALL_LIBDIR} COMPONENT sdk
  INCLUDES DESTINATION ${VRV_INSTALL_INCLUDEDIR})
install(EXPORT vurevevuvoTargets NAMESPACE vurevevuvo:: DESTINATION ${VRV_INSTALL_CMAKEDIR} COMPONENT sdk)
set(VRV_PLUGIN_DIR_RELATIVE "${VRV_INSTALL_APPDIR}/plugins")
configure_package_config_file(${_pkg}/vurevevuvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vurevevuvoConfig.cmake
  INSTALL_DESTINATION ${VRV_INSTALL_CMAKEDIR}
  PATH_VARS VRV_INSTALL_INCLUDEDIR VRV_INSTALL_APPDIR VRV_INSTALL_EXAMPLESDIR)
# The fake host is compiled code: an SDK serves builds for its own target
# only (a 64-bit host's SDK is refused by a build for the 32-bit board).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vurevevuvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vurevevuvoConfig.cmake ${PROJECT_BINARY_DIR}/vurevevuvoConfigVersion.cmake
  ${_pkg}/vurevevuvoPlugin.cmake ${_pkg}/toolchain-armhf.cmake
  DESTINATION ${VRV_INSTALL_CMAKEDIR} COMPONENT sdk)
vrv_install_configured(${_pkg}/vurevevuvo-plugin.pc.in ${VRV_INSTALL_PKGCONFIGDIR} sdk)
# The guides keep the source tree's relative places (docs/ beside examples/
# and README.md), so that their links work where they are installed too.
install(FILES ${PROJECT_SOURCE_DIR}/docs/plugins.md ${PROJECT_SOURCE_DIR}/docs/install.md ${PROJECT_SOURCE_DIR}/docs/arm.md
  DESTINATION ${VRV_INSTALL_DOCDIR}/docs COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VRV_INSTALL_DOCDIR} COMPONENT sdk)

# --- examples --------------------------------------------------------------
# The sources, with the CMakeLists.txt that builds them (and their tests)
# from the installed SDK alone.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${VRV_INSTALL_EXAMPLESDIR} COMPONENT sdk
  FILES_MATCHING PATTERN "*.c" PATTERN "*.h" PATTERN "*.cpp" PATTERN "CMakeLists.txt")
if(VRV_BUILD_EXAMPLES AND DEFINED VRV_EXAMPLE_PLUGINS AND VRV_INSTALL_EXAMPLES)
  install(TARGETS ${VRV_EXAMPLE_PLUGINS} LIBRARY DESTINATION ${VRV_INSTALL_APPDIR}/examples COMPONENT examples)
endif()
