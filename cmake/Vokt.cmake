# Helpers shared by every folder.

# Unity builds: each target's sources are compiled in batches, one compiler run per batch. A compile pays
# about four processor-seconds just to load the precompiled header (it is some 150 MB) and instantiates
# the same Qt, standard library and GoogleTest templates again in every file; batching pays both once per
# batch, which halves the cost of a batched file. Batches of 16 rather than 8 take a further fifth off the
# libraries, and most test programs become one batch. File-local names must therefore not repeat within a
# target (nor a using-directive at file scope bring in a name another file defines): a helper two files
# need lives in a shared header. A file that truly cannot share a batch says so with
# SKIP_UNITY_BUILD_INCLUSION. Turn batching off for a quick edit-compile loop on one file.
option(VOKT_UNITY_BUILD "Compile each target's sources in batches" ON)
set(VOKT_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
set(VOKT_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch of a test program")
set(CMAKE_UNITY_BUILD ${VOKT_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VOKT_UNITY_BATCH_SIZE})

# With gcc every library shares one precompiled header and every test program another, instead of a copy per
# target (about 150 MB of disk and a compile each). Clang refuses a header built under other macros, so the
# fuzz build keeps one per target.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VOKT_SHARED_PCH ON)
  add_library(vokt_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/PchAnchor.cpp)
  target_link_libraries(vokt_pch PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets)
  target_precompile_headers(vokt_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/Precompiled.h)
  # Its anchor declares no QObject class; an empty moc file would be one more compile under the header.
  set_target_properties(vokt_pch PROPERTIES AUTOMOC OFF)
else()
  set(VOKT_SHARED_PCH OFF)
endif()

# vokt_library(name SOURCES ... [DEPS ...])
function(vokt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(VOKT_SHARED_PCH)
    target_precompile_headers(${name} REUSE_FROM vokt_pch)
  else()
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/Precompiled.h)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# vokt_test_code_options(target): code that only tests (test programs, their support and main, the fuzz
# replayers) compiles at -O0 in the Test build, with the sanitizers: a test batch costs less than half
# its -Og compile, most of it in optimising the expanded assertion macros, while the libraries under test
# keep -Og. The test programs' shared precompiled header is built the same way, as gcc only takes a
# header made at the same optimisation. Test code leaves out the undefined-behaviour checks (a third of
# its compile; the code under test keeps them) unless it says KEEP_UNDEFINED, as the fuzz replayers do.
function(vokt_test_code_options name)
  cmake_parse_arguments(A "KEEP_UNDEFINED" "" "" ${ARGN})
  if(CMAKE_BUILD_TYPE STREQUAL "Test")
    target_compile_options(${name} PRIVATE -O0)
    if(NOT A_KEEP_UNDEFINED)
      target_compile_options(${name} PRIVATE -fno-sanitize=undefined,float-cast-overflow)
    endif()
  endif()
endfunction()

# vokt_long_test(name shards seconds): a test program that runs for long (its measured time in seconds) is
# split into shards and started before the short ones, so that a parallel run does not end waiting on it.
# A program that starts itself again for one case must not be split: the shard variables would reach the
# child and could leave it no case to run. GoogleTest's own death-test children ignore them, so
# EXPECT_EXIT is no reason not to split.
macro(vokt_long_test name shards seconds)
  set(VOKT_TEST_SHARDS_${name} ${shards})
  math(EXPR VOKT_TEST_COST_${name} "${seconds} / ${shards}")
endmacro()

# vokt_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest program, run by CTest as one test per shard (GoogleTest's own sharding: shard i of n runs
# every n-th case), all needing the test media. Starting a sanitized Qt program costs about two seconds of
# processor time, so it is paid once per shard rather than once per case; the program's output names
# each case it runs and lists the failed ones at its end. TIMEOUT bounds a shard.
function(vokt_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1500)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${VOKT_TEST_UNITY_BATCH_SIZE})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vokt_testsupport GTest::gtest GTest::gmock)
  vokt_test_code_options(${name})
  # Test files are compiled in batches, each included into one source: gcc then warns about fixtures in an
  # unnamed namespace as it would in a header.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  if(VOKT_SHARED_PCH)
    target_precompile_headers(${name} REUSE_FROM vokt_pch_test)
  else()
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/Precompiled.h <gtest/gtest.h>)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(env QT_QPA_PLATFORM=offscreen TZ=Europe/Berlin LC_ALL=C.UTF-8 LANG=C.UTF-8
      VOKT_TEST_MEDIA=${VOKT_TEST_MEDIA_DIR} VOKT_FIXTURES=${VOKT_FIXTURES_DIR} VOKT_BUILD_DIR=${CMAKE_BINARY_DIR}
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1)
  set(shards 1)
  if(VOKT_TEST_SHARDS_${name})
    set(shards ${VOKT_TEST_SHARDS_${name}})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(test ${name})
    set(test_env ${env})
    if(shards GREATER 1)
      set(test ${name}_${i})
      list(APPEND test_env GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i})
    endif()
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "${test_env}"
      FIXTURES_REQUIRED test_media
      TIMEOUT ${A_TIMEOUT}
      LABELS "${A_LABELS}")
    if(VOKT_TEST_COST_${name})
      set_tests_properties(${test} PROPERTIES COST ${VOKT_TEST_COST_${name}})
    endif()
  endforeach()
endfunction()

# vokt_fuzz(name SOURCE file.cpp CORPUS dir DEPS ...)
# With VOKT_FUZZ (clang) a libFuzzer binary; otherwise a replayer of the saved corpus run as a test (the
# folders' targets use vokt_fuzz_replayer instead, one program for all of a folder's targets).
function(vokt_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(VOKT_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow
                                           -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow
                                        -fno-sanitize-recover=all)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  else()
    add_executable(${name} ${A_SOURCE} ${CMAKE_SOURCE_DIR}/tests/common/FuzzReplay.cpp)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    add_test(NAME ${name}_corpus COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# vokt_fuzz_replayer(name FUZZERS file.cpp... CORPORA dir DEPS ...): without VOKT_FUZZ, one program that
# replays the saved corpus of any of the fuzz targets in FUZZERS (the target named by its first argument,
# the file's name without extension), each corpus run as a test of its own. Every program links the
# sanitized libraries, so a folder's targets share one link instead of one each. The targets are small
# and compile as one source, each entry point renamed around its file so that they can live side by
# side: a compile of its own per file was mostly the Qt headers, parsed again each time. The fuzzer
# build still compiles each file on its own, so each must stand alone, and file-local names must not
# repeat within a folder.
function(vokt_fuzz_replayer name)
  cmake_parse_arguments(A "" "CORPORA" "FUZZERS;DEPS" ${ARGN})
  set(table "")
  set(all "// Generated: every fuzz target of the folder, each entry point under its own name.\n")
  foreach(f IN LISTS A_FUZZERS)
    get_filename_component(fname ${f} NAME_WE)
    string(MAKE_C_IDENTIFIER ${fname} id)
    string(APPEND table "VOKT_FUZZ_TARGET(${fname}, VoktFuzzEntry_${id})\n")
    string(APPEND all "#define LLVMFuzzerTestOneInput VoktFuzzEntry_${id}\n#include \"${f}\"\n#undef LLVMFuzzerTestOneInput\n")
  endforeach()
  set(inc ${CMAKE_CURRENT_BINARY_DIR}/${name}_targets.inc)
  file(CONFIGURE OUTPUT ${inc} CONTENT "${table}")
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}_targets.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "${all}")
  add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/tests/common/FuzzReplay.cpp)
  target_compile_definitions(${name} PRIVATE VOKT_FUZZ_TARGETS="${inc}")
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # The fuzz targets' own code parses too: it keeps the undefined-behaviour checks.
  vokt_test_code_options(${name} KEEP_UNDEFINED)
  if(VOKT_SHARED_PCH)
    # The test programs' header is made with GoogleTest's settings, which gcc checks on every use.
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_precompile_headers(${name} REUSE_FROM vokt_pch_test)
  endif()
  foreach(f IN LISTS A_FUZZERS)
    get_filename_component(fname ${f} NAME_WE)
    add_test(NAME fuzz_${fname}_corpus COMMAND ${name} ${fname} ${A_CORPORA}/${fname})
    set_tests_properties(fuzz_${fname}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()

# vokt_folder_library(name [DEPS ...]): one static library of every .cpp below the current folder.
function(vokt_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER srcs INCLUDE REGEX "\\.(cpp|qrc)$")
  if(srcs)
    file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    vokt_library(${name} SOURCES ${srcs} ${hdrs} DEPS ${A_DEPS})
    # A folder without a class for moc is spared the moc pass over its files and the compile of an empty
    # moc file (a few seconds each, most of it loading the precompiled header). The scan runs at configure
    # time: a first Q_OBJECT in such a folder needs cmake run again.
    set(moc_needed OFF)
    foreach(f IN LISTS hdrs srcs)
      file(STRINGS ${f} moc_macros REGEX "Q_(OBJECT|GADGET|NAMESPACE)" LIMIT_COUNT 1)
      if(moc_macros)
        set(moc_needed ON)
        break()
      endif()
    endforeach()
    if(NOT moc_needed)
      set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    endif()
  else()
    # Nothing to compile yet: still a target others can link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VOKT_ALL_LIBS ${name})
endfunction()

# vokt_folder_tests(folder): tests/<folder>/*.cpp make test_<folder>; each subfolder <sub> with .cpp files
# makes test_<folder>_<sub>; tests/<folder>/fuzz/<name>.cpp are fuzz targets replaying corpus/<name>/ (in the
# test build all of a folder's targets in one program, fuzz_replay_<folder>).
function(vokt_folder_tests folder)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(deps vokt_${folder} ${A_DEPS})
  file(GLOB top CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(top)
    vokt_test(test_${folder} SOURCES ${top} DEPS ${deps} vokt_testmain)
  endif()
  file(GLOB subs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(sub IN LISTS subs)
    get_filename_component(subname ${sub} NAME)
    if(IS_DIRECTORY ${sub} AND NOT subname STREQUAL "fuzz" AND NOT subname STREQUAL "corpus"
       AND NOT subname STREQUAL "data")
      file(GLOB subsrcs CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(subsrcs)
        vokt_test(test_${folder}_${subname} SOURCES ${subsrcs} DEPS ${deps} vokt_testmain)
      endif()
    endif()
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  if(VOKT_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      vokt_fuzz(fuzz_${fname} SOURCE ${f} CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${fname} DEPS ${deps})
    endforeach()
  elseif(fuzzers)
    vokt_fuzz_replayer(fuzz_replay_${folder} FUZZERS ${fuzzers} CORPORA ${CMAKE_CURRENT_SOURCE_DIR}/corpus DEPS ${deps})
  endif()
endfunction()
