# SPDX-License-Identifier: MIT
# vurevevuvo_add_plugin(<target> <source>...): builds a plugin, a loadable
# module named <target>.so (no "lib" prefix: the service loads every *.so in
# its plugins directory), linked to vurevevuvo::plugin_api.
#
# It is built with hidden visibility, so the module exports only what its
# sources mark PE_EXPORT: the entry points, whose declarations in
# <vurevevuvo/plugin.h> carry it already. Include that header in the source
# that defines them (in C++ too: the declarations also give them C linkage).
function(vurevevuvo_add_plugin target)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE vurevevuvo::plugin_api)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # 64-bit file offsets on a 32-bit target, as the service has them.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  endif()
endfunction()
