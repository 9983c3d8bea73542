# Precompiled headers. Most of a source's compile is the standard headers it reads (about a second of parsing
# each): they are compiled once for the libraries (position-independent code) and once for the programs
# (position-independent executables), and once with GoogleTest for the test programs, and every target of the
# tree reads its kind's. A target whose flags do not match its kind's (-O0 beside an optimised build) reads the
# headers as text, as without. GCC only: other compilers refuse a header compiled with other flags.
option(QV_PCH "Precompile the standard headers every source reads (GCC)" ON)
set(QV_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <iomanip> <list> <map> <memory>
    <mutex> <optional> <set> <shared_mutex> <span> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <vector>)

# qv_use_pch(): gives every target under the top folder its kind's precompiled headers; call it once every
# target is defined.
function(qv_use_pch)
  if(NOT QV_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/pch)
  file(CONFIGURE OUTPUT ${dir}/pch_lib.cpp CONTENT "// The libraries' precompiled headers.\n")
  file(CONFIGURE OUTPUT ${dir}/pch_main.cpp
       CONTENT "// The programs' precompiled headers.\nint main() { return 0; }\n")
  add_library(qv_pch_lib STATIC ${dir}/pch_lib.cpp)
  target_precompile_headers(qv_pch_lib PRIVATE ${QV_PCH_HEADERS})
  add_executable(qv_pch_program ${dir}/pch_main.cpp)
  target_precompile_headers(qv_pch_program PRIVATE ${QV_PCH_HEADERS})
  add_executable(qv_pch_test ${dir}/pch_main.cpp)
  target_link_libraries(qv_pch_test PRIVATE GTest::gtest Threads::Threads)
  qv_test_compile_options(qv_pch_test)
  target_precompile_headers(qv_pch_test PRIVATE <gtest/gtest.h> ${QV_PCH_HEADERS})
  qv_use_pch_in(${PROJECT_SOURCE_DIR})
endfunction()

function(qv_use_pch_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(test ${target} QV_TEST)
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    if(target MATCHES "^qv_pch_" OR disabled)
      continue()
    elseif(test)
      target_precompile_headers(${target} REUSE_FROM qv_pch_test)
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM qv_pch_program)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      target_precompile_headers(${target} REUSE_FROM qv_pch_lib)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qv_use_pch_in(${subdir})
  endforeach()
endfunction()
