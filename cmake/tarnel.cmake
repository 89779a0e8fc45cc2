# Helpers shared by every package folder.
#
# tarnel_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   One library target per package folder. Headers are included by their path
#   from the repository root ("pkg/base/error.h").
function(tarnel_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# tarnel_test(<library> SOURCES ... [DEPS ...] [LABEL unit|integration] [SUFFIX s])
#   One GoogleTest executable per library target (<library>_test, or
#   <library>_<suffix>_test for a second, differently labelled executable),
#   each test case registered with CTest.
function(tarnel_test lib)
  if(NOT TARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;SUFFIX;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(exe ${lib}_test)
  if(T_SUFFIX)
    set(exe ${lib}_${T_SUFFIX}_test)
  endif()
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${lib} ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# tarnel_glob(<sources-var> <tests-var>)
#   Every .cpp of the calling folder (not its subfolders): *_test.cpp files go
#   to <tests-var>, the rest to <sources-var>. New files are picked up at the
#   next build without editing the folder's CMakeLists.txt.
function(tarnel_glob srcs_var tests_var)
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(SORT all)
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${srcs_var} ${all} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
