# Unity builds: the library sources of a crate are compiled in batches, each batch one
# translation unit, so the headers, templates and inline functions they share
# are parsed, instantiated and optimised once per batch instead of once per
# file. Batches follow the sorted file order, so a batch holds neighbouring
# files of one directory. Two files that define the same name with internal
# linkage (anonymous namespaces) fail to compile together; such a file leaves
# the batches through vyr_crate's UNITY_SKIP list (paths relative to the
# crate's directory), which sets its SKIP_UNITY_BUILD_INCLUSION property.
# Test files stay on their own: their helpers share the global anonymous
# namespace. -DVYR_UNITY_BUILD=OFF compiles every file on its own (quicker edit-compile
# turns on one file).
option(VYR_UNITY_BUILD "Compile the crates in unity batches" ON)
set(VYR_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
# Seconds one unit test may run; instrumented builds run slower and may ask
# for more.
set(VYR_TEST_TIMEOUT 60 CACHE STRING "Time limit of one unit test, in seconds")

function(vyr_unity target)
  if(VYR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VYR_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One static library per crate: every .cpp below src/<crate>/ except the
# *_test.cpp files, which form the crate's test executable.
function(vyr_crate name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;UNITY_SKIP" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    set(skip FALSE)
    foreach(pattern IN LISTS ARG_EXCLUDE)
      if(f MATCHES "${pattern}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  add_library(${name} STATIC ${sources})
  vyr_unity(${name})
  foreach(f IN LISTS ARG_UNITY_SKIP)
    set_source_files_properties(${dir}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT name STREQUAL "vyr_support")
    target_precompile_headers(${name} REUSE_FROM vyr_support)
  endif()

  if(VYR_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} vyr_test_support ${ARG_TEST_DEPS})
    target_precompile_headers(${name}_tests REUSE_FROM vyr_test_support)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${VYR_TEST_TIMEOUT})
  endif()
endfunction()
