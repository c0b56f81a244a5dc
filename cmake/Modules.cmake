# One extension module built for one interpreter, into the importable tree.
#   target: unique target name; sources: the module's source files (a list);
#   package_dir: where it lands in the importable tree ("" for the top);
#   name: the module's short name (its PyInit_ entry).
function(quarvel_build_module target sources package_dir name include_dir extension_suffix)
  add_library(${target} MODULE ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${target} SYSTEM PRIVATE ${include_dir})
  target_link_libraries(${target} PRIVATE pybind11::headers)
  # Source paths in tracebacks relative to the tree: no build machine's path in a module.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=return-type "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    PREFIX ""
    SUFFIX "${extension_suffix}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/python/${package_dir}")
endfunction()

# A shipped module: built, and installed at its package path.
function(quarvel_add_module target sources package_dir name include_dir extension_suffix)
  quarvel_build_module(${target} "${sources}" "${package_dir}" ${name} "${include_dir}" "${extension_suffix}")
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
endfunction()
