# Helpers shared by every folder's CMakeLists.txt.

# Project code builds with warnings as errors.
function(vexo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vexo_library(<name> [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library target per source folder; the folder's parent under src/ is the
# include root, so code includes "base/strings/strutf8.h" and the like. Each
# static one is also a part of libvexosdk.so (vexo_link_sdk_parts).
function(vexo_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vexo_warnings(${name})
  if(NOT ARG_SHARED)
    set_property(GLOBAL APPEND PROPERTY VEXO_SDK_PARTS ${name})
  endif()
endfunction()

# Puts every static library made by vexo_library into the shared library
# `target`, whole: its objects go on the link line, so an object that only
# registers itself at load time is kept too, and the libraries' own link
# dependencies follow. Runs deferred, once every folder has been added.
function(vexo_link_sdk_parts target)
  get_property(parts GLOBAL PROPERTY VEXO_SDK_PARTS)
  foreach(part ${parts})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${part}>)
    target_link_libraries(${target} PRIVATE ${part})
  endforeach()
endfunction()

# vexo_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [UNITY])
# A GoogleTest executable whose cases become separate CTest tests, discovered
# when ctest runs (so a build never runs sanitized binaries). Label "threaded"
# marks tests that CI also runs under ThreadSanitizer: the target
# vexo_threaded_tests builds exactly those executables.
# UNITY compiles the sources in batches of eight, one translation unit each:
# the test framework's and the project's headers are parsed once a batch,
# not once a file. The files of such a folder must not define the same
# file-local names (anonymous namespaces, statics) twice.
function(vexo_test name)
  cmake_parse_arguments(ARG "UNITY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  vexo_warnings(${name})
  if(ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if("threaded" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VEXO_THREADED_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# Adds every immediate sub-folder of the current folder that has a
# CMakeLists.txt, so new folders join the build without editing their parent.
function(vexo_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every *_test.cc in the current folder (with RECURSE, in its sub-folders
# too) joins one test executable for the folder, named after the folder's path
# under tests/ (tests/base/thread gives base_thread_tests) and linked to LIBS.
# Each test case stays its own CTest test, so ctest -j spreads them as before;
# one executable per folder saves a link and a test listing per file. A file
# that defines its own main() gets an executable of its own, named after the
# file. Folders with special needs call vexo_test. The folder's shared
# executable builds as a unity build (see vexo_test) unless NO_UNITY is given,
# so test files of one folder must not define the same file-local names.
function(vexo_glob_tests)
  cmake_parse_arguments(ARG "RECURSE;NO_UNITY" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  list(SORT tests)
  set(shared)
  foreach(t ${tests})
    file(STRINGS ${t} own_main REGEX "^int main\\(")
    if(own_main)
      get_filename_component(stem ${t} NAME_WE)
      vexo_test(${stem} SOURCES ${t} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
    else()
      list(APPEND shared ${t})
    endif()
  endforeach()
  if(shared)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" folder "${folder}")
    set(unity UNITY)
    if(ARG_NO_UNITY)
      set(unity)
    endif()
    vexo_test(${folder}_tests SOURCES ${shared} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS}
              TIMEOUT ${ARG_TIMEOUT} ${unity})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VexoProto.cmake)
