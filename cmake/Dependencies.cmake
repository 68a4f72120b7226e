# SPDX-License-Identifier: MIT
# wxWidgets base (through wx-config), libdaemon and TinyXML (through
# pkg-config), and threads. Each becomes an imported target whose headers are
# system includes.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# A cross build takes the target's wx-config, which Debian's multiarch
# packages install under /usr/lib/<triplet>/wx/config/ (a script that runs
# on the build machine). The triplet is the toolchain's: the library
# architecture a toolchain file or debhelper names, else the one the
# compiler reports.
set(_vrv_wx_default "wx-config")
if(CMAKE_CROSSCOMPILING AND NOT DEFINED CACHE{VRV_WX_CONFIG})
  set(_vrv_triplet "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT _vrv_triplet)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
                    OUTPUT_VARIABLE _vrv_triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  file(GLOB _vrv_wx_configs /usr/lib/${_vrv_triplet}/wx/config/*-unicode-3.2)
  if(_vrv_triplet AND _vrv_wx_configs)
    list(GET _vrv_wx_configs 0 _vrv_wx_default)
  else()
    message(FATAL_ERROR "no wx-config for the target ${_vrv_triplet} in /usr/lib/${_vrv_triplet}/wx/config; "
                        "install libwxgtk3.2-dev for it or give VRV_WX_CONFIG")
  endif()
endif()
set(VRV_WX_CONFIG "${_vrv_wx_default}" CACHE STRING "wx-config to use (a cross build finds the target's)")
execute_process(COMMAND ${VRV_WX_CONFIG} --cxxflags base
                OUTPUT_VARIABLE _wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _wx_rc)
if(NOT _wx_rc EQUAL 0)
  message(FATAL_ERROR "wx-config failed; install libwxgtk3.2-dev (scripts/test does)")
endif()
execute_process(COMMAND ${VRV_WX_CONFIG} --libs base
                OUTPUT_VARIABLE _wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_wx_cxxflags UNIX_COMMAND "${_wx_cxxflags}")
separate_arguments(_wx_libs UNIX_COMMAND "${_wx_libs}")
set(_wx_includes "")
set(_wx_defs "")
set(_wx_opts "")
foreach(flag IN LISTS _wx_cxxflags)
  if(flag MATCHES "^-I(.*)")
    list(APPEND _wx_includes "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-D(.*)")
    list(APPEND _wx_defs "${CMAKE_MATCH_1}")
  else()
    list(APPEND _wx_opts "${flag}")
  endif()
endforeach()
add_library(vrv::wxbase INTERFACE IMPORTED GLOBAL)
set_target_properties(vrv::wxbase PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_wx_includes}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_wx_includes}"
  INTERFACE_COMPILE_DEFINITIONS "${_wx_defs}"
  INTERFACE_COMPILE_OPTIONS "${_wx_opts}"
  INTERFACE_LINK_LIBRARIES "${_wx_libs}")

pkg_check_modules(LIBDAEMON REQUIRED IMPORTED_TARGET GLOBAL libdaemon)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET GLOBAL tinyxml)
add_library(vrv::daemon ALIAS PkgConfig::LIBDAEMON)
add_library(vrv::tinyxml ALIAS PkgConfig::TINYXML)
