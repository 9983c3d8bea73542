# Read by ctest for each test program, after its tests are listed: the cost of each of its long tests (QV_COST_TESTS
# names the program's tests), from what the build found where each is defined (QV_TEST_COSTS, tests/test_costs.py).
# A test's name "Prefix/Suite.Name/Parameter" is looked up as "Suite.Name".
if(EXISTS "${QV_TEST_COSTS}")
  file(STRINGS "${QV_TEST_COSTS}" cost_rows)
  foreach(cost_row ${cost_rows})
    string(REGEX MATCH "^([^ ]+) ([0-9]+) " cost_match "${cost_row}")
    if(cost_match)
      set("cost_of_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
    endif()
  endforeach()
  foreach(cost_test ${QV_COST_TESTS})
    string(REGEX REPLACE "^([^/]*/)?([^/.]+)(/[0-9]+)?\\.([^/]+)(/.*)?$" "\\2.\\4" cost_key "${cost_test}")
    if(DEFINED "cost_of_${cost_key}")
      set_tests_properties("${cost_test}" PROPERTIES COST ${cost_of_${cost_key}})
    endif()
  endforeach()
endif()
