# Compiles the package and profile schemas into C++ at build time; the
# generated files land in the build tree under generated/vyr_package/schema/.
set(CAPNPC_SRC_PREFIX ${PROJECT_SOURCE_DIR}/src)
set(CAPNPC_OUTPUT_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CAPNPC_OUTPUT_DIR}/vyr_package/schema)
capnp_generate_cpp(vyr_package_schema_sources vyr_package_schema_headers
  ${CMAKE_CURRENT_LIST_DIR}/package.capnp
  ${CMAKE_CURRENT_LIST_DIR}/profile.capnp)
target_sources(vyr_package PRIVATE ${vyr_package_schema_sources} ${vyr_package_schema_headers})
# The generated code is not ours to warn about.
set_source_files_properties(${vyr_package_schema_sources} PROPERTIES COMPILE_OPTIONS "-w" SKIP_PRECOMPILE_HEADERS ON)
# Targets compiled from elsewhere (the fuzz copies) wait on this before
# compiling sources that include the generated headers.
add_custom_target(vyr_package_schema DEPENDS ${vyr_package_schema_sources} ${vyr_package_schema_headers})
add_dependencies(vyr_package vyr_package_schema)
