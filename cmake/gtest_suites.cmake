# Run by ctest when it starts (a TEST_INCLUDE_FILES script, see tarnel_test):
# asks a test program for its tests and adds one ctest test per gtest suite,
# "<program>:<suite>", which runs that suite's tests in one process.
#
# One process per suite instead of one per test: a sanitized test program
# takes a good part of a second to start, and a suite's shared set-up (a
# database, a server, a repository) then runs once per suite. That was most
# of the suite's CPU time. The tests of one suite share a process, as they
# do when the program is run by hand.
#
# Expects: exe, name, label, timeout (seconds per test), cost, suite_costs
# (pairs of a suite and its cost), workdir.
if(NOT EXISTS "${exe}")
  add_test("${name}_NOT_BUILT" "${exe}")
  return()
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests
  WORKING_DIRECTORY "${workdir}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${exe} failed (${rc}):\n${listing}\n${listing_err}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # Disabled suites are not run, as gtest does not run them either.
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set("count_${suite}" 0)
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR "count_${suite}" "${count_${suite}} + 1")
    endif()
  endif()
endforeach()
foreach(suite IN LISTS suites)
  set(n "${count_${suite}}")
  if(n EQUAL 0)
    continue()
  endif()
  math(EXPR suite_timeout "${timeout} * ${n}")
  # Without timing history ctest starts the dearest first: the program's
  # cost, then the suites with more tests.
  set(base_cost ${cost})
  list(FIND suite_costs "${suite}" at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET suite_costs ${at} base_cost)
  endif()
  math(EXPR suite_cost "${base_cost} + ${n}")
  add_test("${name}:${suite}" "${exe}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}:${suite}" PROPERTIES
    LABELS "${label}"
    TIMEOUT "${suite_timeout}"
    COST "${suite_cost}"
    WORKING_DIRECTORY "${workdir}")
endforeach()
