# SPDX-License-Identifier: MIT
# Warnings are errors for the project's own code; third-party headers come in
# as system includes and are not checked.
add_library(vrv_warnings INTERFACE)
target_compile_options(vrv_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(vrv_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()
