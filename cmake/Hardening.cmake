# SPDX-License-Identifier: MIT
# The hardening that distributions expect of a service that runs as root:
# position-independent executables, full RELRO (the relocations are made
# read-only after start-up, every symbol bound at load time), the stack
# protector, and glibc's checked string and I/O functions (_FORTIFY_SOURCE)
# where the build optimises. Applies to every target of the project, the
# plugins and the tests included, in every build type.
#
# VRV_FORTIFY_SOURCE and VRV_STACK_PROTECTOR tell the rest of the build
# whether the code is built with them (from here, from the flags the build
# was given, or from the compiler itself), for the test that checks the
# executable.
include_guard(GLOBAL)

option(VRV_HARDENING "Build with PIE, full RELRO, the stack protector and _FORTIFY_SOURCE" ON)

set(VRV_FORTIFY_SOURCE OFF)
set(VRV_STACK_PROTECTOR OFF)

# The flags given on the command line or by a packager (dpkg-buildflags
# puts CPPFLAGS into CFLAGS and CXXFLAGS).
set(_vrv_given_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
if(CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _vrv_type)
  string(APPEND _vrv_given_flags " ${CMAKE_C_FLAGS_${_vrv_type}} ${CMAKE_CXX_FLAGS_${_vrv_type}}")
endif()
set(_vrv_sanitized OFF)
if(_vrv_given_flags MATCHES "-fsanitize=")
  set(_vrv_sanitized ON)
endif()
set(_vrv_optimised OFF)
if(_vrv_given_flags MATCHES "(^| )-O([1-9sgz]|fast)?( |$)")
  set(_vrv_optimised ON)
endif()

# Whether the compiler defines _FORTIFY_SOURCE by itself when optimising
# (Ubuntu's and some other distributions' compilers do).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -O2 -dM -E -x c++ /dev/null
                OUTPUT_VARIABLE _vrv_predefined ERROR_QUIET RESULT_VARIABLE _vrv_rc)
set(_vrv_compiler_fortifies OFF)
if(_vrv_rc EQUAL 0 AND _vrv_predefined MATCHES "#define _FORTIFY_SOURCE")
  set(_vrv_compiler_fortifies ON)
endif()

if((_vrv_given_flags MATCHES "-D *_FORTIFY_SOURCE" OR _vrv_compiler_fortifies) AND _vrv_optimised)
  set(VRV_FORTIFY_SOURCE ON)
endif()
if(_vrv_given_flags MATCHES "-fstack-protector(-strong|-all)?( |$)")
  set(VRV_STACK_PROTECTOR ON)
endif()

if(NOT VRV_HARDENING)
  return()
endif()

include(CheckPIESupported)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# PIE: position-independent code everywhere and -pie at the link of every
# executable.
check_pie_supported(OUTPUT_VARIABLE _vrv_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "The toolchain cannot link position-independent executables: ${_vrv_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

check_linker_flag(CXX "LINKER:-z,relro,-z,now" VRV_LINKER_HAS_RELRO_NOW)
if(NOT VRV_LINKER_HAS_RELRO_NOW)
  message(FATAL_ERROR "The linker does not take -z relro -z now")
endif()
add_link_options("LINKER:-z,relro,-z,now")

if(NOT VRV_STACK_PROTECTOR)
  check_cxx_compiler_flag(-fstack-protector-strong VRV_COMPILER_HAS_STACK_PROTECTOR_STRONG)
  if(VRV_COMPILER_HAS_STACK_PROTECTOR_STRONG)
    add_compile_options(-fstack-protector-strong)
    set(VRV_STACK_PROTECTOR ON)
  endif()
endif()

# _FORTIFY_SOURCE needs the optimiser (glibc ignores it, with a warning,
# without one), must not be defined twice (a redefinition warning, an error
# under -Werror), and gets in the way of the sanitizers' own interceptors.
if(NOT VRV_FORTIFY_SOURCE AND NOT _vrv_compiler_fortifies AND NOT _vrv_given_flags MATCHES "_FORTIFY_SOURCE"
   AND NOT _vrv_sanitized)
  if(CMAKE_CONFIGURATION_TYPES)
    # One tree, several build types: decided per build type.
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    set(VRV_FORTIFY_SOURCE "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  elseif(_vrv_optimised OR CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_compile_definitions(_FORTIFY_SOURCE=2)
    set(VRV_FORTIFY_SOURCE ON)
  endif()
endif()

message(STATUS "Hardening: PIE, full RELRO, stack protector ${VRV_STACK_PROTECTOR}, _FORTIFY_SOURCE ${VRV_FORTIFY_SOURCE}")
