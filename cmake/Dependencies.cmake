# wxWidgets base (through wx-config), libdaemon and TinyXML (through
# pkg-config), and threads. Each becomes an imported target whose headers are
# system includes.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(VRV_WX_CONFIG "wx-config" CACHE STRING "wx-config to use (a cross build names the target's)")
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
