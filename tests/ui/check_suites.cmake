# Fails when the UI test binary has a suite that no ctest entry runs, or ctest names a suite
# the binary does not have: each ctest entry runs one suite, so a new suite left out of
# tests/ui/CMakeLists.txt would otherwise never run. Arguments: -DBINARY=... -DSUITES="a;b/c".
cmake_policy(SET CMP0057 NEW) # IN_LIST
execute_process(COMMAND ${BINARY} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(present "")
foreach(line IN LISTS lines)
  # Suites stand at the start of a line and end with a dot; tests are indented.
  if(line MATCHES "^([^ ].*)\\.$")
    list(APPEND present "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(problems "")
foreach(suite IN LISTS present)
  if(NOT suite IN_LIST SUITES)
    string(APPEND problems "suite ${suite} is in the binary but no ctest entry runs it\n")
  endif()
endforeach()
foreach(suite IN LISTS SUITES)
  if(NOT suite IN_LIST present)
    string(APPEND problems "ctest runs suite ${suite}, which the binary does not have\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH present count)
message(STATUS "${count} UI test suites, each run by a ctest entry")
