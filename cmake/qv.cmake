# The libraries compile their sources several to a unit: most of a source's compile is the headers it shares with
# its neighbours (and the precompiled headers' load), read once per unit instead of once per source.
option(QV_LIBRARY_UNITY "Compile the libraries' sources several to a unit" ON)
set(QV_LIBRARY_UNITY_BATCH 8 CACHE STRING "Sources of a library compiled to one unit")

# qv_unity(TARGET BATCH [ALONE source...]): compiles TARGET's sources a few to a unit; ALONE names those (absolute
# paths) whose file-local names or macros clash with another source's of the target, which compile on their own.
function(qv_unity target batch)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # In a unit every source is an included file, where GCC would warn of each class holding a file-local type.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  foreach(source ${ARG_ALONE})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${target}: ALONE names ${source}, which does not exist")
    endif()
  endforeach()
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# qv_library(NAME [LIBS ...] [EXCLUDE regex...] [ALONE source...]): a static library of every .cpp under the
# current folder. ALONE names sources (relative to the folder) that compile on their own (qv_unity).
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(pattern ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    if(QV_LIBRARY_UNITY)
      list(TRANSFORM ARG_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      qv_unity(${name} ${QV_LIBRARY_UNITY_BATCH} ALONE ${ARG_ALONE})
    endif()
  else()
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# Test programs compile for the build's time: at a lighter optimisation and debug level than the program (the
# libraries they test keep the build type's), and their sources compiled a few to a unit. Set
# QV_TEST_COMPILE_OPTIONS empty or QV_TEST_UNITY off to compile them as the program is compiled.
set(QV_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING "Compile options of the test programs in an optimised build")
option(QV_TEST_UNITY "Compile the test programs' sources a few to a unit" ON)
function(qv_test_compile_options target)
  if(QV_TEST_COMPILE_OPTIONS AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# qv_test(NAME [RECURSE] [LIBS ...] [ALONE ...]): one GoogleTest executable of every .cpp in the current folder
# (and its subfolders with RECURSE, for a suite split by component). The sources compile a few to a unit; ALONE
# names those (relative to the folder) whose file-local names (a helper in an anonymous namespace, a constant)
# clash with another source's of the program, and so compile on their own.
function(qv_test name)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS;ALONE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    # A subfolder with a CMakeLists.txt of its own is a suite of its own.
    file(GLOB_RECURSE suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(suite ${suites})
      get_filename_component(suite_dir ${suite} DIRECTORY)
      foreach(source ${sources})
        string(FIND "${source}" "${suite_dir}/" at)
        if(at EQUAL 0)
          list(REMOVE_ITEM sources ${source})
        endif()
      endforeach()
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  qv_test_compile_options(${name})
  # Read by qv_use_pch (cmake/pch.cmake): the test programs' precompiled headers hold GoogleTest.
  set_property(TARGET ${name} PROPERTY QV_TEST ON)
  if(QV_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # In a unit every source is an included file, where GCC would warn of each fixture in an anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    list(TRANSFORM ARG_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    foreach(source ${ARG_ALONE})
      if(NOT EXISTS ${source})
        message(FATAL_ERROR "qv_test(${name}): ALONE names ${source}, which does not exist")
      endif()
    endforeach()
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QV_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  # NO_PRETTY_VALUES: a parameterised test is named by its own name or index, never by a printed parameter, so
  # that names hold no blanks or addresses and ctest's timings of one run apply to the next.
  # A 32-bit build whose programs run under an emulator (the kernel runs no i386 programs) tells its tests which
  # (tests/common/emulator.h): a test program that starts itself again goes through it.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE QV_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  # Each test is labelled with its program (ctest -L corelib_tests). A sanitized build runs several times slower: its
  # tests have three times the limit.
  set(timeout 300)
  if(QV_SANITIZE OR QV_SANITIZE_THREAD)
    set(timeout 900)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QV_NO_REALTIME=1" TIMEOUT ${timeout} LABELS ${name})
  # Once ctest has listed the program's tests: their costs, so that the long ones start first (tests/test_costs.cmake).
  set(costs ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
  file(WRITE ${costs} "set(QV_TEST_COSTS [[${QV_TEST_COSTS}]])\nset(QV_COST_TESTS \"\${${name}_TESTS}\")\n"
       "include([[${PROJECT_SOURCE_DIR}/tests/test_costs.cmake]])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs})
endfunction()
