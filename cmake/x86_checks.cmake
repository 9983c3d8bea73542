# The real 32-bit build's cheap part (target x86_checks of tests/x86/), made in build folder x86/ where the i386
# packages of scripts/setup are present, by the first test of every ctest run (test x86_checks), and its data-file
# tests run after it (x86_data_files). It compiles at the lowest priority while the tests run, on the processor
# time they leave (the whole-machine tests spend half of it waiting in real time), instead of taking its share of
# the build's; `cmake --build build --target x86_checks` makes it by hand.
option(QV_CHECK_M32 "Build and test the record layouts and data files in 32 bits as well" ON)
set(x86_dir ${PROJECT_BINARY_DIR}/x86)
if(QV_CHECK_M32 AND NOT EXISTS ${x86_dir}/CMakeCache.txt)
  # An optimised build checks with lighter flags: the data-file tests need no debug information there, and the
  # whole 32-bit build (scripts/build-x86) makes the program as it ships.
  set(x86_flags)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(x86_flags "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG")
  endif()
  # The data tests link the data files' library alone: mold would resolve the C++ library's inline functions
  # from its members (and so take in members that call the panel), where the GNU linker takes them from the C++
  # library itself.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${x86_dir} -G "${CMAKE_GENERATOR}"
                          -DQV_M32=ON -DQV_BUILD_BENCH=OFF -DQV_MOLD=OFF -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
                          ${x86_flags}
                  RESULT_VARIABLE x86_configured OUTPUT_QUIET ERROR_VARIABLE x86_errors)
  if(NOT x86_configured EQUAL 0)
    file(REMOVE ${x86_dir}/CMakeCache.txt)
    string(REGEX MATCH "[^\n]*(not found|Could NOT|No package|does not exist|fails)[^\n]*" x86_reason "${x86_errors}")
    set(QV_M32_SKIPPED "the 32-bit configure failed: ${x86_reason}" CACHE INTERNAL "")
  else()
    unset(QV_M32_SKIPPED CACHE)
  endif()
endif()
if(QV_CHECK_M32 AND EXISTS ${x86_dir}/CMakeCache.txt)
  load_cache(${x86_dir} READ_WITH_PREFIX x86_ QV_M32_EMULATOR)
  add_custom_target(x86_checks COMMAND ${CMAKE_COMMAND} --build ${x86_dir} --target x86_checks
                    COMMENT "32-bit record layouts and data-file tests" USES_TERMINAL)
  add_test(NAME x86_checks COMMAND nice -n 19 ${CMAKE_COMMAND} --build ${x86_dir} --target x86_checks)
  set_tests_properties(x86_checks PROPERTIES FIXTURES_SETUP x86_checks TIMEOUT 1200 COST 300)
  add_test(NAME x86_data_files COMMAND ${x86_QV_M32_EMULATOR} ${x86_dir}/tests/x86/x86_data_tests)
  set_tests_properties(x86_data_files PROPERTIES ENVIRONMENT "QV_NO_REALTIME=1" TIMEOUT 300 COST 15
                       FIXTURES_REQUIRED x86_checks)
else()
  if(NOT QV_CHECK_M32)
    set(QV_M32_SKIPPED "QV_CHECK_M32 is off")
  elseif(NOT QV_M32_SKIPPED)
    set(QV_M32_SKIPPED "no 32-bit build folder")
  endif()
  message(STATUS "32-bit checks skipped: ${QV_M32_SKIPPED}")
  add_test(NAME x86_data_files COMMAND sh -c "echo \"32-bit checks skipped: $0\"; exit 77" "${QV_M32_SKIPPED}")
  set_tests_properties(x86_data_files PROPERTIES SKIP_RETURN_CODE 77)
endif()
