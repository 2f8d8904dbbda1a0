# Lists a test program's cases (run through EMULATOR) and writes CTEST_FILE: one ctest entry per
# test suite, which runs that suite's cases in one process and prints each case's verdict. The
# cases named in OWN_CASES (Suite.Case, separated by commas) are entries of their own, left out of
# their suite's, so that a test run can leave one case out by name.
#   cmake -D EMULATOR=... -D PROGRAM=... -D WORKING_DIR=... -D CTEST_FILE=... -D OWN_CASES=...
#         -D PROPERTIES=... -D TIMEOUT=... -D CASE_TIMEOUT=... -D ENTRY_TIMEOUT=... -P KestrovaSuites.cmake
# TIMEOUT limits the listing.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIR}
  TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${result}):\n${listing}\n${errors}")
endif()

string(REPLACE "," ";" own "${OWN_CASES}")
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite/0.  # TypeParam = int", then its cases indented, with an optional
  # "  # GetParam() = ..." after each.
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite ${CMAKE_MATCH_1})
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    else()
      list(APPEND suites ${suite})
      set(cases_${suite} "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    set(case ${CMAKE_MATCH_1})
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND cases_${suite} ${case})
    endif()
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} listed no tests:\n${listing}\n${errors}")
endif()

set(script "")
# An entry of several cases has CASE_TIMEOUT seconds for each (at least ENTRY_TIMEOUT in all):
# on a loaded two-core machine one suite's cases together take minutes under Wine.
macro(add_entry name filter cases)
  math(EXPR limit "${cases} * ${CASE_TIMEOUT}")
  if(limit LESS ENTRY_TIMEOUT)
    set(limit ${ENTRY_TIMEOUT})
  endif()
  string(APPEND script "add_test([==[${name}]==] ${EMULATOR} [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==] --kestrova-skipped-exit=77)\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] SKIP_RETURN_CODE 77 TIMEOUT ${limit} ${PROPERTIES})\n")
endmacro()
foreach(suite IN LISTS suites)
  set(alone "")
  set(together 0)
  foreach(case IN LISTS cases_${suite})
    if("${suite}.${case}" IN_LIST own)
      list(APPEND alone "${suite}.${case}")
    else()
      math(EXPR together "${together} + 1")
    endif()
  endforeach()
  if(together GREATER 0)
    if(alone)
      list(JOIN alone ":" left_out)
      add_entry("${suite}.*" "${suite}.*-${left_out}" ${together})
    else()
      add_entry("${suite}.*" "${suite}.*" ${together})
    endif()
  endif()
  foreach(case IN LISTS alone)
    add_entry("${case}" "${case}" 1)
  endforeach()
endforeach()
file(WRITE ${CTEST_FILE} "${script}")
