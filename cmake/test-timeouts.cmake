# Read by ctest once a test executable's tests are found (the files that
# vyr_test_timeout writes include it).

# Sets the TIMEOUT `seconds` on each test of `target` whose name matches one
# of the regular expressions ARGN as a whole; the tests are those the
# discovery listed in ${target}_TESTS, and a parameterised test's name is
# taken without the value it shows after "  # ". A pattern that matches no
# test stands for a test renamed or gone, which would lose its limit without
# a word: it adds a test that fails naming the pattern. `executable` is the
# test executable; while it is not built, its discovery's own test fails and
# there is nothing to match.
function(vyr_apply_test_timeout target seconds executable)
  if(NOT EXISTS "${executable}")
    return()
  endif()
  set(unmatched)
  foreach(pattern IN LISTS ARGN)
    set(matched FALSE)
    foreach(test IN LISTS ${target}_TESTS)
      string(REGEX REPLACE "  # .*" "" name "${test}")
      if(name MATCHES "^(${pattern})$")
        set_tests_properties("${test}" PROPERTIES TIMEOUT ${seconds})
        set(matched TRUE)
      endif()
    endforeach()
    if(NOT matched)
      list(APPEND unmatched "${pattern}")
    endif()
  endforeach()
  if(unmatched)
    list(JOIN unmatched "\n  " patterns)
    add_test(${target}_timeout_${seconds}_names_no_test /bin/sh -c "printf '%s\\n' \"$1\" >&2; exit 1" sh
      "no test of ${target} matches these patterns given a limit of ${seconds} s:\n  ${patterns}")
  endif()
endfunction()
