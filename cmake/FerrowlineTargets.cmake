# Shared flags and helpers for every Ferrowline target.

add_library(fl_options INTERFACE)
target_compile_options(fl_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
target_include_directories(fl_options INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(FL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check cannot assemble our coroutines ("Cannot represent a
    # difference across sections"); the rest of UBSan works.
    add_compile_options(-fno-sanitize=function)
    add_link_options(-fno-sanitize=function)
  endif()
endif()

# Fuzzing tree (fuzz/): every library is built with coverage for libFuzzer, on top of the sanitizers.
option(FL_FUZZ "Build the libFuzzer targets in fuzz/ (clang; implies FL_SANITIZE)" OFF)
if(FL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)

# fl_library(NAME SOURCES... [DEPS ...]) : a static library of our own code.
function(fl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PUBLIC fl_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# fl_test(NAME LABEL SOURCES... [DEPS ...]) : a GoogleTest binary registered with ctest under LABEL.
function(fl_test name label)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE fl_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test doubles shared by the test folders (never part of a production library).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENV}")
endfunction()

# fl_bench(NAME SOURCES... [DEPS ...]) : a benchmark binary in build/bench, run by `make bench`.
function(fl_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE fl_options ${A_DEPS})
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt, in name order: each is a
# group of its own (tests by kind, benchmarks, tools).
function(fl_add_child_directories)
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _dirs)
  foreach(dir ${_dirs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
