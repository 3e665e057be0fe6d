# vorn_library() and vorn_test(): every folder is one static library and at most one test binary.

# Every build fails on a warning: the ordinary and sanitizer builds (g++) and the fuzz build (clang).
set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# clang also checks the locks: a member marked GUARDED_BY (base/thread_annotations.h) is touched
# only with its lock held.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VORN_WARNINGS -Wthread-safety)
endif()

# How much debug information the compilers write. "full" is -g; "lines" is -g1: line tables and
# function names, what the logger's stack traces and the sanitizers' reports print, without the
# types and local variables only a debugger shows. The full form takes about a third of the compile
# time of a test source and most of its link time, so a CI build (CI set in the environment when
# the build folder is configured, as .ci/run does) writes lines only.
if("$ENV{CI}" STREQUAL "" OR "$ENV{CI}" STREQUAL "false" OR "$ENV{CI}" STREQUAL "0")
  set(_vorn_ci OFF)
  set(_vorn_debug_default full)
else()
  set(_vorn_ci ON)
  set(_vorn_debug_default lines)
endif()
set(VORN_DEBUG_INFO ${_vorn_debug_default} CACHE STRING "debug information: full (-g) or lines (-g1)")
set_property(CACHE VORN_DEBUG_INFO PROPERTY STRINGS full lines)
if(VORN_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(cfg DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
    endforeach()
  endforeach()
elseif(NOT VORN_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VORN_DEBUG_INFO is full or lines, not ${VORN_DEBUG_INFO}")
endif()

# The linker: lld (deps/apt.txt) where the compiler takes it, which links a test program in a
# tenth of GNU ld's time; VORN_LLD=OFF keeps the compiler's own.
include(CheckLinkerFlag)
option(VORN_LLD "link with lld where the compiler can" ON)
if(VORN_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" VORN_LINK_LLD)
  if(VORN_LINK_LLD)
    add_link_options(-fuse-ld=lld)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld)
  endif()
endif()

# Programs keep their debug information (stack traces of the logger and the sanitizers) but
# compressed: the test and benchmark programs of one build are several GB uncompressed, and CI
# holds a build folder of each kind. Only the link step changes, so compiled objects are shared.
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" VORN_LINK_COMPRESS_DEBUG)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(VORN_LINK_COMPRESS_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# VORN_FUZZ: a clang build of the project's code with coverage for libFuzzer (fuzz/).
if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# VORN_UNITY: each target compiles its sources in batches (CMake's unity build), which parses the
# headers they share once per batch instead of once per source. The sanitizer and fuzz builds use
# it, and so does a build folder configured with CI set; a developer's ordinary build compiles each
# source on its own, so a source that misses an include of its own shows at once (in CI, clang-tidy
# shows it: scripts/lint reads each source of a batch on its own). In a batch, a type of a source's
# anonymous namespace used in a class of another file of the batch is not the main file's: GCC's
# subobject-linkage warning then fires where a build of single sources has nothing to say, so a
# batched build leaves it to the unbatched one.
option(VORN_UNITY "compile each target's sources in batches (unity build)" ${_vorn_ci})
set(VORN_UNITY_BATCH 8 CACHE STRING "sources per batch of a unity build")
# Targets whose sources cannot share a batch: a name of one source's anonymous namespace that meets
# another's (two helpers of the same name, a local `testing` or `node` namespace that hides the outer
# one) fails the batched build, and such a target would go on this list until the names are told
# apart; today every target batches. A library one of whose sources a program replaces with its own
# copy keeps that source out of the batches instead (vorn_vornd_shared's build_info.cpp, which the
# versioned test programs of vornd/cmd link in their own form: the linker takes the library's source
# from an object of its own only when it is not batched with the others). The fuzz targets (one
# source and the replay driver) and the sources the build generates are compiled on their own anyway.
set(VORN_UNITY_SKIP)
if(VORN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VORN_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VORN_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

# Labels of a folder: the names of its folders below the source root ("vfsz/localfs" → vfsz;localfs).
function(_vorn_folder_labels out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${rel}")
  list(REMOVE_DUPLICATES parts)
  set(${out} ${parts} PARENT_SCOPE)
endfunction()

function(_vorn_apply_common target)
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  if(target IN_LIST VORN_UNITY_SKIP)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  elseif(VORN_UNITY)
    get_target_property(srcs ${target} SOURCES)
    foreach(src IN LISTS srcs)
      if(src MATCHES "^${CMAKE_BINARY_DIR}/")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
endfunction()

# vorn_program(target): what every program of the tree links besides its own code: the object that
# keeps OpenSSL's process-wide state until the process ends (utilz/openssl_lifetime.cpp). Tests,
# benchmarks and fuzz targets get it from their functions below.
function(vorn_program target)
  target_link_libraries(${target} PRIVATE vorn_openssl_lifetime)
endfunction()

# vorn_library(NAME SOURCES a.cpp ... DEPS target ... [PRIVATE_DEPS target ...])
# A library without sources becomes an INTERFACE target.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    _vorn_apply_common(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorn_test(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS extra ...] [TIMEOUT seconds])
# One GoogleTest binary, registered with CTest as one test and labelled with its folder names. Every
# test program links the shared test support (tests/support: scratch folders, commands, waits).
function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _vorn_apply_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vorn_tests_support GTest::gmock GTest::gtest_main)
  vorn_program(${name})
  _vorn_folder_labels(labels)
  list(APPEND labels ${ARG_LABELS})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VORN_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vorn_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, run by "make bench"; it links the
# shared test support as the tests do.
function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VORN_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  _vorn_apply_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vorn_tests_support benchmark::benchmark)
  vorn_program(${name})
endfunction()

# vorn_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target named after its file (fuzz/NAME.cpp).
# In a fuzz build (VORN_FUZZ) it is linked with libFuzzer into <build>/fuzz/NAME; in the ordinary
# build it is linked with a replay driver and run by CTest over its seed corpus, so every seed and
# every kept finding stays a passing case without the fuzzer.
function(vorn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target vorn_fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  _vorn_apply_common(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  vorn_program(${target})
  target_compile_definitions(${target} PRIVATE VORN_FUZZ_DATA="${CMAKE_SOURCE_DIR}/fuzz/corpus")
  if(VORN_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET vorn_fuzz_all)
      add_custom_target(vorn_fuzz_all)
    endif()
    add_dependencies(vorn_fuzz_all ${target})
  else()
    # One compile of the replay driver for all the targets.
    if(NOT TARGET vorn_fuzz_replay)
      add_library(vorn_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
      _vorn_apply_common(vorn_fuzz_replay)
    endif()
    target_link_libraries(${target} PRIVATE vorn_fuzz_replay)
    add_test(NAME ${target} COMMAND ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${target} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  endif()
endfunction()
