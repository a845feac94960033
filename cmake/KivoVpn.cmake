# Build helpers shared by every component: warnings, sanitizers, tests, fuzz targets, benchmarks.

add_compile_options(-Wall -Wextra)
# lld links the few hundred test programs several times faster than the BFD linker; scripts/setup
# installs it.
add_link_options(-fuse-ld=lld)
if(KIVOVPN_WERROR)
  add_compile_options(-Werror)
endif()
if(KIVOVPN_SANITIZE OR KIVOVPN_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false "maybe uninitialized" in the standard library under the sanitizers.
    add_compile_options(-Wno-maybe-uninitialized)
  else()
    # clang 14 cannot place the function-type check's data beside a coroutine's split-off parts
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(KIVOVPN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# A module checks at link time that it needs nothing but its own libraries, except where clang's
# sanitizers leave their runtime to the program that loads it.
set(KIVOVPN_MODULE_LINK_CHECK -Wl,--no-undefined)
if((KIVOVPN_SANITIZE OR KIVOVPN_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KIVOVPN_MODULE_LINK_CHECK)
endif()
if(KIVOVPN_FUZZ_TARGETS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KIVOVPN_FUZZ_TARGETS needs clang (libFuzzer)")
endif()

# kivovpn_unoptimised_under_sanitizers(<target>)
# A test or benchmark program's own sources, not the code under test, are compiled without
# optimisation and without the undefined-behaviour checks under the sanitizers, in half the time;
# AddressSanitizer still checks them, and the code under test keeps both sanitizers.
function(kivovpn_unoptimised_under_sanitizers name)
  if(KIVOVPN_SANITIZE)
    target_compile_options(${name} PRIVATE -O0 -fno-sanitize=undefined)
  endif()
endfunction()

# Precompiled headers (clang builds, the test run's): the standard library, JSON and, in the
# application, Qt and QCoro headers are parsed once per build instead of once per source. Parsing
# them was half of most sources' compile time, and the build is most of the test run.
set(KIVOVPN_COMMON_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
  <utility> <variant> <vector>)
set(KIVOVPN_PRECOMPILED_HEADERS OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT KIVOVPN_FUZZ)
  set(KIVOVPN_PRECOMPILED_HEADERS ON)
endif()

# kivovpn_targets_below(<out> <folder>)
# The targets defined in <folder> and every folder below it, into <out>.
function(kivovpn_targets_below out folder)
  set(found)
  set(folders ${folder})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND found ${targets})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kivovpn_add_precompiled_header(<host> [LIBS <targets...>] HEADERS <headers...>)
# An object library that only builds the header <host> for others to reuse. A source can read it
# only when compiled as it was (optimisation, sanitizers, position-independent code for a
# library); its definitions may differ.
function(kivovpn_add_precompiled_header host)
  cmake_parse_arguments(H "" "" "LIBS;HEADERS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${host}.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Nothing: the target only builds its precompiled header.\n")
  endif()
  add_library(${host} OBJECT ${source})
  target_link_libraries(${host} PRIVATE ${H_LIBS})
  target_precompile_headers(${host} PRIVATE ${H_HEADERS})
endfunction()

# kivovpn_precompile_libraries(<host> <folder>)
# Every static or object library defined in <folder> and below reuses <host>'s precompiled header,
# or the tests' where it is compiled as tests are, except those that already have one.
function(kivovpn_precompile_libraries host folder)
  if(NOT KIVOVPN_PRECOMPILED_HEADERS)
    return()
  endif()
  kivovpn_targets_below(targets ${folder})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND NOT own AND NOT reused
       AND NOT target STREQUAL host)
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(options AND "-fno-sanitize=undefined" IN_LIST options)
        target_precompile_headers(${target} REUSE_FROM kivovpn_test_pch)
      else()
        target_precompile_headers(${target} REUSE_FROM ${host})
      endif()
    endif()
  endforeach()
endfunction()

# kivovpn_add_test_precompiled_header()
# The test programs' own: GoogleTest and gmock besides the common headers. Every test source is
# compiled as position-independent code for a library (-fPIC), as those that use Qt already are,
# so that all can read the same one.
function(kivovpn_add_test_precompiled_header)
  if(NOT KIVOVPN_PRECOMPILED_HEADERS)
    return()
  endif()
  kivovpn_add_precompiled_header(kivovpn_test_pch LIBS GTest::gtest GTest::gmock
    HEADERS <gmock/gmock.h> <gtest/gtest.h> ${KIVOVPN_COMMON_HEADERS})
  kivovpn_unoptimised_under_sanitizers(kivovpn_test_pch)
endfunction()

# kivovpn_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...>
#                   [TIMEOUT <s>] [RESOURCE_LOCK <name>] [XVFB])
# One test binary; every TEST becomes its own CTest case so they run in parallel, except the cases
# that hold the same resource lock (something of the machine's they all use). XVFB runs each case
# (and the listing of the cases) under an X server of its own, for tests of Qt windows.
function(kivovpn_add_gtest name)
  if(KIVOVPN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "XVFB" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kivovpn_unoptimised_under_sanitizers(${name})
  if(KIVOVPN_PRECOMPILED_HEADERS)
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM kivovpn_test_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY KIVOVPN_TEST_PROGRAMS ${name})
  # Every program of a namespace case, those with a second label included: the namespace cases
  # start before the rest of the build has ended.
  if("netns" IN_LIST T_LABEL)
    set_property(GLOBAL APPEND PROPERTY KIVOVPN_NETNS_TEST_PROGRAMS ${name})
  endif()
  set(order)
  if("netns" IN_LIST T_LABEL)
    # The namespace cases wait on real timers, the run's longest part: they start before every
    # other case, those with the longest budgets first, also on a clone without CTest's timing
    # record.
    math(EXPR cost "1000 + ${T_TIMEOUT}")
    set(order COST ${cost})
  elseif(T_RESOURCE_LOCK)
    # Cases that hold a lock run one after another, a long chain: they start first as well.
    set(order COST 1000)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND order RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(qt)
  if(T_XVFB)
    set(x_server ${PROJECT_SOURCE_DIR}/cmake/run_with_x_server.sh)
    if(KIVOVPN_SANITIZE)
      # Memory the GL driver keeps to the end cannot be told from leaks with the sanitizer's fast
      # stacks: under the sanitizers Qt Quick draws in software.
      set(x_server env QT_QUICK_BACKEND=software ${x_server})
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${x_server}")
    set(qt ENVIRONMENT LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/qt_lsan_suppressions.txt)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${order} ${qt})
endfunction()

# kivovpn_installs_service(<test>)
# A test that installs the real kivovpn-service with the stand-in desktop client beside it: both
# are built first, and their paths reach the test as KIVOVPN_SERVICE_BINARY and
# KIVOVPN_BROKER_TEST_CLIENT.
function(kivovpn_installs_service name)
  if(NOT TARGET ${name})
    return()
  endif()
  add_dependencies(${name} kivovpn-service broker_test_client)
  target_compile_definitions(${name} PRIVATE
    KIVOVPN_SERVICE_BINARY="$<TARGET_FILE:kivovpn-service>"
    KIVOVPN_BROKER_TEST_CLIENT="$<TARGET_FILE:broker_test_client>")
endfunction()

# kivovpn_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>]
#                    [ARGS <libFuzzer flags...>] [ENV <VAR=value...>])
# A libFuzzer binary (the fuzz build, and the sanitizers' build with KIVOVPN_FUZZ_TARGETS) and a
# short CTest run of it labelled "fuzz". ARGS are added to the run's flags (say -max_len=N); ENV
# entries are added to its environment, and an ASAN_OPTIONS entry there replaces the default one.
function(kivovpn_add_fuzzer name)
  if(NOT KIVOVPN_FUZZ AND NOT KIVOVPN_FUZZ_TARGETS)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;ARGS;ENV" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KIVOVPN_FUZZ_PROGRAMS ${name})
  if(NOT KIVOVPN_FUZZ)
    set_property(GLOBAL APPEND PROPERTY KIVOVPN_FUZZED_LIBRARIES ${F_LIBS})
  endif()
  # New inputs go to the first folder, in the build tree; the checked-in corpus is only read.
  set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(env ${F_ENV})
  if(NOT env MATCHES "(^|;)ASAN_OPTIONS=")
    list(PREPEND env ASAN_OPTIONS=detect_leaks=1)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ${env}
            $<TARGET_FILE:${name}> -max_total_time=${KIVOVPN_FUZZ_SECONDS} -rss_limit_mb=1024
            -timeout=5 ${F_ARGS} ${work_corpus} ${F_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300
    FIXTURES_REQUIRED fuzz.${name}.corpus)
  add_test(NAME fuzz.${name}.corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${work_corpus})
  set_tests_properties(fuzz.${name}.corpus PROPERTIES FIXTURES_SETUP fuzz.${name}.corpus LABELS fuzz)
endfunction()

# kivovpn_instrument_fuzzed_libraries()
# Beside the tests, only the libraries a fuzz target feeds carry the coverage the fuzzer steers by,
# and only its edge counters: the tests' programs link the same libraries, and a call on every
# comparison made their work on large inputs (a bundle's checks, the tunnel's data path) several
# times slower. The fuzz preset keeps the full instrumentation for long runs. Called once every library
# is defined.
function(kivovpn_instrument_fuzzed_libraries)
  get_property(libs GLOBAL PROPERTY KIVOVPN_FUZZED_LIBRARIES)
  list(REMOVE_DUPLICATES libs)
  foreach(lib IN LISTS libs)
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND NOT imported)
      set_property(TARGET ${lib} APPEND PROPERTY COMPILE_OPTIONS
        -fsanitize-coverage=inline-8bit-counters,pc-table)
    endif()
  endforeach()
endfunction()

set(KIVOVPN_FUZZ_SECONDS 3 CACHE STRING "Seconds each fuzz target runs in the test run")

# kivovpn_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Built with the normal build, run by hand (not a CTest case): numbers, not pass or fail.
function(kivovpn_add_benchmark name)
  if(KIVOVPN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kivovpn_unoptimised_under_sanitizers(${name})
endfunction()
include(KivoVpnVersion)

# kivovpn_add_netns_tests_target()
# kivovpn_netns_tests: the namespace test programs and every program or module a test can start
# (any that is neither a test, a fuzz target nor a benchmark). The namespace tests, the run's
# longest chain, can then start while the other tests still build.
function(kivovpn_add_netns_tests_target)
  get_property(netns_tests GLOBAL PROPERTY KIVOVPN_NETNS_TEST_PROGRAMS)
  get_property(tests GLOBAL PROPERTY KIVOVPN_TEST_PROGRAMS)
  get_property(fuzzers GLOBAL PROPERTY KIVOVPN_FUZZ_PROGRAMS)
  list(APPEND tests ${fuzzers})
  set(programs)
  kivovpn_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT target IN_LIST tests
       AND NOT target MATCHES "bench")
      list(APPEND programs ${target})
    endif()
  endforeach()
  add_custom_target(kivovpn_netns_tests)
  add_dependencies(kivovpn_netns_tests ${netns_tests} ${programs})
endfunction()
