# Unity builds: the library sources of a crate are compiled in batches, each batch one
# translation unit, so the headers, templates and inline functions they share
# are parsed, instantiated and optimised once per batch instead of once per
# file. Batches follow the sorted file order, so a batch holds neighbouring
# files of one directory. Two files that define the same name with internal
# linkage (anonymous namespaces) fail to compile together; such a file leaves
# the batches through vyr_crate's UNITY_SKIP list (paths relative to the
# crate's directory), which sets its SKIP_UNITY_BUILD_INCLUSION property.
# Test files are batched too (vyr_unity_tests), by directory, since their
# helpers share the global anonymous namespace and a clash must move only the
# batches of its own directory. -DVYR_UNITY_BUILD=OFF compiles every file on
# its own (quicker edit-compile turns on one file).
option(VYR_UNITY_BUILD "Compile the crates in unity batches" ON)
# Objects that name no path of the clone, so that ccache (with CCACHE_BASEDIR
# the clone, as the scripts set it) gives one clone's objects to another. A
# unity batch includes its sources by absolute path: __FILE__ (googletest's
# assertions use it) is written relative to the clone instead, and the
# batch's preprocessed text reads the same in every clone (its own text does
# not, so ccache matches it only once preprocessed). Debug information (the
# sanitized builds have it) names its directories relative to the build
# directory, which ccache then hashes in place of the absolute one.
file(RELATIVE_PATH vyr_source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= -fdebug-prefix-map=${PROJECT_SOURCE_DIR}=${vyr_source_from_build}
  -fdebug-prefix-map=${PROJECT_BINARY_DIR}=.)
set(VYR_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
set(VYR_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation of the test code in optimised builds")
# Seconds one unit test may run; instrumented builds run slower and may ask
# for more.
set(VYR_TEST_TIMEOUT 60 CACHE STRING "Time limit of one unit test, in seconds")
# A process per test costs an instrumented executable most of a second to
# start and to check for leaks, more than most tests take; a sanitized build
# runs each test executable as this many processes instead, each one gtest
# shard of its tests. 0 registers every test on its own.
set(VYR_TEST_SHARDS 0 CACHE STRING "Processes per test executable (gtest shards); 0: one per test")
set(VYR_TEST_SHARD_TIMEOUT 1800 CACHE STRING "Time limit of one test shard, in seconds")

# Test files in unity batches of VYR_UNITY_BATCH_SIZE, each batch neighbouring
# files of one directory in sorted order; `skip` lists files (relative to
# `dir`) that define a helper name a neighbour defines too and compile alone.
# Grouping per directory keeps a change of the list from moving every later
# batch of the executable.
function(vyr_unity_tests target dir skip)
  if(NOT VYR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
  list(TRANSFORM skip PREPEND ${dir}/)
  list(SORT sources)
  foreach(f IN LISTS sources)
    if(f IN_LIST skip)
      continue()
    endif()
    get_filename_component(d ${f} DIRECTORY)
    file(RELATIVE_PATH d ${PROJECT_SOURCE_DIR} ${d})
    string(MAKE_C_IDENTIFIER "${d}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${VYR_UNITY_BATCH_SIZE}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_source_files_properties(${f} PROPERTIES UNITY_GROUP "${key}_${batch}")
  endforeach()
endfunction()

# Registers a test executable's tests with CTest: each test on its own, or
# VYR_TEST_SHARDS processes of it.
function(vyr_add_tests target)
  if(VYR_TEST_SHARDS GREATER 0)
    math(EXPR last "${VYR_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}/shard${i} COMMAND ${target})
      set_tests_properties(${target}/shard${i} PROPERTIES TIMEOUT ${VYR_TEST_SHARD_TIMEOUT}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VYR_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${VYR_TEST_TIMEOUT})
  endif()
endfunction()

# A longer limit (seconds) for the tests of a test executable that runs a
# process per test whose names match one of the regular expressions ARGN as
# a whole (a parameterised test's name without its value). Its tests are
# found when ctest starts, so the limit is set by a file ctest reads after
# them, matching the names found; a pattern that matches none fails the
# suite, so that a test renamed or gone does not lose its limit unnoticed
# (cmake/test-timeouts.cmake).
function(vyr_test_timeout target seconds)
  if(VYR_TEST_SHARDS GREATER 0 OR NOT TARGET ${target})
    return()
  endif()
  # A file per limit, so that each call adds its own.
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_timeouts_${seconds}.cmake)
  set(patterns "")
  foreach(pattern IN LISTS ARGN)
    string(APPEND patterns " [==[${pattern}]==]")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "include([==[${PROJECT_SOURCE_DIR}/cmake/test-timeouts.cmake]==])
vyr_apply_test_timeout(${target} ${seconds} [==[$<TARGET_FILE:${target}>]==]${patterns})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Run a sharded executable's shards before lighter tests: ctest starts tests
# in descending COST when it has no times of its own yet (a fresh clone), so
# the longest shards do not run last on an otherwise idle machine.
function(vyr_tests_cost target cost)
  if(VYR_TEST_SHARDS GREATER 0 AND TARGET ${target})
    math(EXPR last "${VYR_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      set_tests_properties(${target}/shard${i} PROPERTIES COST ${cost})
    endforeach()
  endif()
endfunction()

function(vyr_unity target)
  if(VYR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VYR_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One static library per crate: every .cpp below src/<crate>/ except the
# *_test.cpp files, which form the crate's test executable.
function(vyr_crate name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;UNITY_SKIP;TEST_UNITY_SKIP" ${ARGN})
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
    vyr_unity_tests(${name}_tests ${dir} "${ARG_TEST_UNITY_SKIP}")
    vyr_add_tests(${name}_tests)
  endif()
endfunction()
