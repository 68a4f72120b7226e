# `cmake --install` rules. Layout under the prefix (see docs/install.md):
#
#   lib/vurevevuvo/vurevevuvo          the service; its working directory
#   lib/vurevevuvo/plugins/*.so        plugins (the examples, when enabled)
#   lib/vurevevuvo/core.xml            written by the service at every start
#   sbin/vurevevuvo                    wrapper that starts the service
#   include/vurevevuvo/plugin.h        the plugin SDK header
#   share/cmake/vurevevuvo/            find_package(vurevevuvo)
#   share/pkgconfig/vurevevuvo-plugin.pc
#   share/man/man8/vurevevuvo.8
#   share/doc/vurevevuvo/              plugins.md, example sources
#   lib/systemd/system/vurevevuvo.service
#   etc/init.d/vurevevuvo
#
# Components: runtime (service, wrapper, unit, init script, manual page),
# sdk (header, CMake package, pkg-config file, guide, example sources),
# examples (the example plugins in plugins/).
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
    set(VRV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VRV_PIDFILE \"${VRV_PIDFILE}\")
    set(VRV_INSTALL_APPDIR \"${VRV_INSTALL_APPDIR}\")
    set(VRV_INSTALL_SBINDIR \"${VRV_INSTALL_SBINDIR}\")
    set(VRV_INSTALL_INCLUDEDIR \"${VRV_INSTALL_INCLUDEDIR}\")
    set(VRV_WRAPPER_TO_APPDIR \"${VRV_WRAPPER_TO_APPDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(_out \"\$ENV{DESTDIR}${dest}/${name}\")
    message(STATUS \"Installing: \${_out}\")
    configure_file(\"${template}\" \"\${_out}\" @ONLY FILE_PERMISSIONS ${perms})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_out}\")
  " COMPONENT ${component})
endfunction()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# --- runtime ---------------------------------------------------------------
install(TARGETS vurevevuvo RUNTIME DESTINATION ${VRV_INSTALL_APPDIR} COMPONENT runtime)
# An empty plugins/ even without examples, so the load pass finds its
# directory.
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

# --- sdk -------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/plugin_api/vurevevuvo/plugin.h
  DESTINATION ${VRV_INSTALL_INCLUDEDIR}/vurevevuvo COMPONENT sdk)
set_target_properties(vrv_plugin_api PROPERTIES EXPORT_NAME plugin_api)
install(TARGETS vrv_plugin_api EXPORT vurevevuvoTargets COMPONENT sdk)
install(EXPORT vurevevuvoTargets NAMESPACE vurevevuvo:: DESTINATION ${VRV_INSTALL_CMAKEDIR} COMPONENT sdk)
configure_package_config_file(${_pkg}/vurevevuvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vurevevuvoConfig.cmake
  INSTALL_DESTINATION ${VRV_INSTALL_CMAKEDIR}
  PATH_VARS VRV_INSTALL_INCLUDEDIR VRV_INSTALL_APPDIR)
# The header is plain C with no compiled part: any architecture will do.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vurevevuvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/vurevevuvoConfig.cmake ${PROJECT_BINARY_DIR}/vurevevuvoConfigVersion.cmake
  DESTINATION ${VRV_INSTALL_CMAKEDIR} COMPONENT sdk)
vrv_install_configured(${_pkg}/vurevevuvo-plugin.pc.in ${VRV_INSTALL_PKGCONFIGDIR} sdk)
install(FILES ${PROJECT_SOURCE_DIR}/docs/plugins.md ${PROJECT_SOURCE_DIR}/docs/install.md DESTINATION ${VRV_INSTALL_DOCDIR} COMPONENT sdk)

# --- examples --------------------------------------------------------------
if(VRV_BUILD_EXAMPLES AND DEFINED VRV_EXAMPLE_PLUGINS)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${VRV_INSTALL_DOCDIR}/examples COMPONENT sdk
    FILES_MATCHING PATTERN "*.c" PATTERN "*.h")
  if(VRV_INSTALL_EXAMPLES)
    install(TARGETS ${VRV_EXAMPLE_PLUGINS} LIBRARY DESTINATION ${VRV_INSTALL_APPDIR}/plugins COMPONENT examples)
  endif()
endif()
