# Helpers shared by every package folder.
#
# Unity builds: each library and test executable compiles its .cpp files in
# batches of TARNEL_UNITY_BATCH_SIZE, one translation unit per batch, so the
# heavy headers (the standard library, gtest, Boost, nlohmann-json) are parsed
# once per batch instead of once per file. Names at file scope in anonymous
# namespaces therefore share one scope with the other files of the batch and
# must be specific to their file. -DTARNEL_UNITY_BUILD=OFF compiles every file
# on its own (for example to check that each file includes what it uses).
option(TARNEL_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(TARNEL_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
# Test programs take larger batches: each of their batches compiles again the
# headers and templates its files share (the fixtures, the fakes, the
# services under test). The services' tests compiled in 13 % less time in
# batches of 16 than of 8 (and no less in batches of 32); the libraries'
# files share less, and gained nothing from batches of 16.
set(TARNEL_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch of a test program")

function(tarnel_unity target)
  set(size ${TARNEL_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  if(TARNEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# Precompiled headers (clang builds, but for the fuzz build, whose engine
# libraries carry a sanitizer option of their own that a shared header would
# have to match): the standard library and nlohmann-json for every library,
# and GoogleTest and GoogleMock as well for every test program, are compiled
# once into two shared headers (tarnel_pch_lib and tarnel_pch_test) that the
# targets reuse. Unity batches already parse the headers once per batch; the
# shared header also takes that parse, and the template instantiations it
# needs, off each batch. g++ builds stay without them: with the sanitizers
# on, its precompiled headers made the build slower.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TARNEL_BUILD_FUZZ)
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(TARNEL_PCH "Precompile the standard library, nlohmann-json and GoogleTest headers" ${_pch_default})
set(TARNEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant>
  <vector> <nlohmann/json.hpp>)

# One target that compiles a shared header of the given headers, for the
# targets reusing it; it links `links` for their include folders and
# definitions. No time stamp in the header, so that ccache can cache what
# reads it.
function(tarnel_pch_target name)
  cmake_parse_arguments(P "" "" "HEADERS;LINKS" ${ARGN})
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp")
  target_link_libraries(${name} PRIVATE ${P_LINKS})
  target_compile_options(${name} PRIVATE -fpch-instantiate-templates -Xclang -fno-pch-timestamp)
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# Called once, before the package folders: the two targets that compile the
# shared headers. Every target reusing one must be compiled with the same
# options, which the project's global options give them.
function(tarnel_pch_targets)
  if(NOT TARNEL_PCH)
    return()
  endif()
  tarnel_pch_target(tarnel_pch_lib HEADERS ${TARNEL_PCH_HEADERS} LINKS nlohmann_json::nlohmann_json)
  if(TARNEL_BUILD_TESTS)
    tarnel_pch_target(tarnel_pch_test
      HEADERS ${TARNEL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
      LINKS nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  endif()
endfunction()

# tarnel_pch(<target> lib|test): the target reuses one of the shared headers.
function(tarnel_pch target kind)
  if(TARNEL_PCH)
    target_precompile_headers(${target} REUSE_FROM tarnel_pch_${kind})
  endif()
endfunction()
#
# tarnel_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   One library target per package folder. Headers are included by their path
#   from the repository root ("pkg/base/error.h").
function(tarnel_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    tarnel_unity(${name})
    tarnel_pch(${name} lib)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# tarnel_test(<library> SOURCES ... [DEPS ...] [LABEL unit|integration] [SUFFIX s]
#             [TIMEOUT s] [COST n] [SUITE_COSTS <suite> <n> ...])
#   One GoogleTest executable per library target (<library>_test, or
#   <library>_<suffix>_test for a second, differently labelled executable),
#   each gtest suite registered with CTest as "<executable>:<suite>" (run
#   one suite with `ctest -R <suite>`, one test with the executable's
#   --gtest_filter). TIMEOUT is per test (a suite gets it times its number
#   of tests). COST <n> marks its suites as taking about n seconds, and
#   SUITE_COSTS one suite of it (a suite that mostly waits, on servers or a
#   peer, among quick ones): ctest starts costlier tests first, and a fresh
#   checkout has no timing history, so a few long suites would otherwise
#   start last and run alone at the end of the run.
function(tarnel_test lib)
  if(NOT TARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;SUFFIX;TIMEOUT;COST" "SOURCES;DEPS;SUITE_COSTS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  set(exe ${lib}_test)
  if(T_SUFFIX)
    set(exe ${lib}_${T_SUFFIX}_test)
  endif()
  add_executable(${exe} ${T_SOURCES})
  tarnel_unity(${exe} ${TARNEL_TEST_UNITY_BATCH_SIZE})
  tarnel_pch(${exe} test)
  target_link_libraries(${exe} PRIVATE ${lib} ${T_DEPS} GTest::gmock GTest::gtest_main)
  # One ctest test per gtest suite, found when ctest starts
  # (cmake/gtest_suites.cmake).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${exe}>\")
set(name \"${exe}\")
set(label \"${T_LABEL}\")
set(timeout ${T_TIMEOUT})
set(cost ${T_COST})
set(suite_costs \"${T_SUITE_COSTS}\")
set(workdir \"${CMAKE_CURRENT_BINARY_DIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# tarnel_glob(<sources-var> <tests-var> [FOLDERS <subfolder>...])
#   Every .cpp of the calling folder (not its subfolders), and of each
#   subfolder named in FOLDERS, for a target whose code is spread over area
#   folders: *_test.cpp files go to <tests-var>, the rest but the fuzz
#   targets (*_fuzz.cpp) to <sources-var>.
#   New files are picked up at the next build without editing the folder's
#   CMakeLists.txt.
function(tarnel_glob srcs_var tests_var)
  cmake_parse_arguments(G "" "" "FOLDERS" ${ARGN})
  set(patterns "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(folder IN LISTS G_FOLDERS)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${patterns})
  list(SORT all)
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER all EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  set(${srcs_var} ${all} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()

# Fuzz targets. In the fuzz build every library carries libFuzzer's coverage
# feedback, so the fuzzer steers by the readers' own branches, and
# `fuzz_targets` builds every target (scripts/fuzz). In the test build every
# target's entry point is renamed and linked into one replay program,
# `fuzz_seeds` (cmake/fuzz_replay.cpp; tarnel_fuzz_seeds_program), which runs
# the target named by its first argument; each seed folder becomes the ctest
# test "<target>:seeds", so a seed that crashes or breaks a target's check
# fails the tests. One program instead of one per target: the replay and the
# link of most of the system were otherwise done forty times over.
if(TARNEL_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz_targets)
endif()

# tarnel_fuzz(<name> SOURCE <file> DEPS <libs>... [SEEDS <folder>])
#   One fuzz target; its seeds are in SEEDS (by default fuzz_seeds/<name>
#   beside the source). The fuzz build writes fuzz/targets/<name>.txt in the
#   build tree: the program's path on the first line, the seed folder on the
#   second, which scripts/fuzz reads.
function(tarnel_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;SEEDS" "DEPS" ${ARGN})
  if(NOT F_SEEDS)
    set(F_SEEDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${name}")
  endif()
  if(TARNEL_BUILD_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz/targets/${name}.txt"
         CONTENT "$<TARGET_FILE:${name}>\n${F_SEEDS}\n")
  elseif(TARNEL_BUILD_TESTS AND EXISTS "${F_SEEDS}")
    set(obj ${name}_seeds)
    add_library(${obj} OBJECT ${F_SOURCE})
    target_compile_definitions(${obj} PRIVATE LLVMFuzzerTestOneInput=tarnel_fuzz_${name})
    target_link_libraries(${obj} PUBLIC ${F_DEPS})
    tarnel_pch(${obj} lib)
    set_property(GLOBAL APPEND PROPERTY TARNEL_FUZZ_SEED_TARGETS ${name})
    add_test(NAME ${name}:seeds COMMAND $<TARGET_FILE:fuzz_seeds> ${name} "${F_SEEDS}")
    set_tests_properties(${name}:seeds PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# Called once, after the package folders: the replay program of every fuzz
# target of the test build, with the table of their renamed entry points.
function(tarnel_fuzz_seeds_program)
  get_property(names GLOBAL PROPERTY TARNEL_FUZZ_SEED_TARGETS)
  if(NOT names)
    return()
  endif()
  set(decls "")
  set(rows "")
  foreach(name IN LISTS names)
    string(APPEND decls "extern \"C\" int tarnel_fuzz_${name}(const uint8_t* data, size_t size);\n")
    string(APPEND rows "    {\"${name}\", tarnel_fuzz_${name}},\n")
  endforeach()
  set(table "${CMAKE_BINARY_DIR}/fuzz_seeds_targets.cpp")
  file(GENERATE OUTPUT "${table}" CONTENT
"// Written by CMake (tarnel_fuzz_seeds_program): the fuzz targets of this build.
#include <cstddef>
#include <cstdint>

#include \"cmake/fuzz_replay.h\"

${decls}
const FuzzTarget kFuzzTargets[] = {
${rows}    {nullptr, nullptr},
};
")
  add_executable(fuzz_seeds "${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp" "${table}")
  target_include_directories(fuzz_seeds PRIVATE "${PROJECT_SOURCE_DIR}")
  foreach(name IN LISTS names)
    target_link_libraries(fuzz_seeds PRIVATE ${name}_seeds)
  endforeach()
endfunction()
