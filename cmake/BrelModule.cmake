# brel_add_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SERIAL_TESTS <filter>])
#
# Builds the static library brel_<name> from every .cpp/.c file under the calling
# folder except tests/, and, when tests are on, one GoogleTest program
# brel_<name>_tests from tests/*.cpp (not its subfolders). Sources are found by glob so that new files
# need no CMake edits. Tests run in parallel; those matching the GoogleTest filter
# SERIAL_TESTS (tests that time themselves or measure processor time) run alone.
# Unity builds: the sources of a library and of a test program are compiled in batches, several .cpp files
# per compiler run, so that the templates and coroutines every file instantiates (GoogleTest,
# Asio awaitables, our helpers) are generated once per batch instead of once per file. A
# larger batch builds faster from clean; an edit recompiles the whole batch of the edited
# file. 0 compiles each source on its own. Each test file keeps its helpers in a namespace
# named after the file (<file>_cases), so that files of one batch do not see each other's
# helpers and using-directives.
# A library file's file-local helpers (anonymous namespace) get names no other file of the
# same namespace uses; what several files share lives in a header (log_targets.h, node.h).
# brel_unity(<target> <batch size>): compiles the target's sources in batches of that size.
set(BREL_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per compiler run (0: one per source)")
set(BREL_LIB_UNITY_BATCH 8 CACHE STRING "Library sources per compiler run (0: one per source)")
function(brel_unity target batch)
  if(NOT batch GREATER 0)
    return()
  endif()
  # Our own batch files rather than CMake's UNITY_BUILD: those include each source by its
  # absolute path, so a checkout in another folder would never find them in ccache. These
  # include the sources by their path from the project root (an include directory of every
  # target), the same in every checkout; the sources' file names in traces stay as in a
  # build without batches.
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(kept "")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc)$")
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND batches ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  list(LENGTH batches batch_count)
  set_property(TARGET ${target} PROPERTY BREL_BATCH_COUNT ${batch_count})
  # g++ reports types of an anonymous namespace in a coroutine frame or template argument
  # whenever they come from an included file, as every source of a batch is. And g++ 12
  # inlines differently across a batch and then takes fully built std::optional members
  # for maybe-uninitialized ones (comparisons of default-constructed records), depending
  # even on the length of the source path.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-maybe-uninitialized)
endfunction()

# Precompiled headers: each library and test program compiles the standard, Asio and (for
# tests) GoogleTest headers its batches share once, and every batch of the target loads them
# first (-include), before its own sources. A sanitizer batch spends about a tenth of its
# processor time parsing and four fifths generating code (coroutine frames and the spawn
# machinery instantiated per result type), which this does not touch: a test batch
# compiles about 4 % faster, and the header costs about what two batches save.
# Only third-party headers are listed: an edit of our own headers must not rebuild every
# target's precompiled header. ccache keeps both the precompiled headers and the objects
# that use them (see the launcher's sloppiness in CMakeLists.txt).
option(BREL_PCH "Precompile the standard, Asio and GoogleTest headers of each target" ON)
set(BREL_PCH_HEADERS
  <cstddef> <cstdint> <cstring> <algorithm> <array> <atomic> <chrono> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <source_location> <span> <string>
  <string_view> <system_error> <unordered_map> <utility> <variant> <vector>)
set(BREL_PCH_ASIO_HEADERS <asio/awaitable.hpp> <asio/use_awaitable.hpp> <asio/co_spawn.hpp> <asio/post.hpp>)
set(BREL_PCH_TEST_HEADERS <fstream> <thread> <gtest/gtest.h> <gmock/gmock.h>)

# Whether `target` links Asio (directly or through the libraries it links).
function(brel_links_asio out target)
  set(found OFF)
  set(queue ${target})
  set(seen "")
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL "brel_asio")
      set(found ON)
      break()
    endif()
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# brel_precompile(<target> [TEST]): the target's precompiled header, when the target compiles
# enough batches to pay for it: building it costs about what two batches save.
set(BREL_PCH_MIN_BATCHES 3 CACHE STRING "Fewest batches of a target that get a precompiled header")
function(brel_precompile target)
  get_target_property(batches ${target} BREL_BATCH_COUNT)
  if(NOT BREL_PCH OR NOT batches OR batches LESS BREL_PCH_MIN_BATCHES)
    return()
  endif()
  set(headers ${BREL_PCH_HEADERS})
  brel_links_asio(asio ${target})
  if(asio)
    list(APPEND headers ${BREL_PCH_ASIO_HEADERS})
  endif()
  if("TEST" IN_LIST ARGN)
    list(APPEND headers ${BREL_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  # ccache's preprocessor mode sees the precompiled header as an include, not its text.
  target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()

# brel_test_program(<target>): what every test program shares beyond its sources: the
# precompiled header, and in a debug build the test code's own optimization level. The
# libraries under test keep the build's level (-O1 in the dev preset); the tests' code is
# compiled with -Og, which takes a quarter to nearly half less processor time for a
# sanitizer test batch (most of it goes to generating and optimizing the coroutine and
# template code each batch instantiates) and checks the same things, a little slower.
function(brel_test_program target)
  brel_precompile(${target} TEST)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-Og>)
endfunction()

# brel_discover_tests(<target> <serial filter> [PROPERTIES ...]): registers each GoogleTest
# test of the program with CTest; those matching the filter (may be empty) run alone.
function(brel_discover_tests target serial)
  if(serial)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${serial}" ${ARGN})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${serial}" ${ARGN} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${ARGN})
  endif()
endfunction()

# brel_test_support: the shared test helpers of brel-base/test_support/ (header-only), linked
# to every test program.
if(NOT TARGET brel_test_support)
  add_library(brel_test_support INTERFACE)
  target_include_directories(brel_test_support INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(brel_test_support INTERFACE brel_asio)
endif()

function(brel_add_module name)
  cmake_parse_arguments(ARG "" "SERIAL_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/include/")
  set(lib brel_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    brel_unity(${lib} ${BREL_LIB_UNITY_BATCH})
    brel_precompile(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY BREL_MODULES ${lib})

  if(BREL_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${lib}_tests ${tests})
      target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_TEST_DEPS} brel_test_support GTest::gmock GTest::gtest_main)
      target_include_directories(${lib}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      brel_unity(${lib}_tests ${BREL_TEST_UNITY_BATCH})
      brel_test_program(${lib}_tests)
      brel_discover_tests(${lib}_tests "${ARG_SERIAL_TESTS}"
        PROPERTIES ENVIRONMENT "BREL_TEST_DATA=${PROJECT_SOURCE_DIR}/testdata")
    endif()
  endif()
endfunction()
