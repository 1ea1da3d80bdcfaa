# Helpers shared by every folder's CMakeLists.txt.

include(GoogleTest)

# Every library's unit-test binary, so that a sanitizer pass builds just those.
if(ZELVO_TESTS)
  add_custom_target(zelvo_unit_tests)
endif()

# zelvo_library(<target> [DEPS <targets>...])
# A static library of every .cpp in the calling folder (not its subfolders), except the
# unit tests (*_test.cpp) and program entries (*main.cpp). Its unit tests, when there are
# any, become one GoogleTest binary <target>_tests labelled "unit": one CTest test per case
# (ZELVO_TEST_PER_CASE, the default), or one test that runs the binary over all its cases,
# which spares the sanitizer passes a process start per case.
function(zelvo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|main)\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ZELVO_TESTS AND ZELVO_UNIT_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    add_dependencies(zelvo_unit_tests ${target}_tests)
    if(ZELVO_TEST_PCH)
      target_precompile_headers(${target}_tests PRIVATE <gtest/gtest.h>)
    endif()
    set(environment "ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(ZELVO_TEST_PER_CASE)
      zelvo_test_each_case(${target}_tests "${environment}")
    else()
      add_test(NAME ${target}_tests
        COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run-unit-binary.sh $<TARGET_FILE:${target}_tests>
          ${PROJECT_BINARY_DIR}/test-results/${target}_tests.xml)
      set_tests_properties(${target}_tests PROPERTIES LABELS unit TIMEOUT 1800
        ENVIRONMENT "${environment}")
    endif()
  endif()
endfunction()

# One CTest test per GoogleTest case, named <binary>.<Suite>.<Case>, so that `ctest -R <name>`
# runs one; listed when ctest runs, which keeps the build as fast.
function(zelvo_test_each_case binary environment)
  gtest_discover_tests(${binary}
    TEST_PREFIX ${binary}.
    TEST_LIST ${binary}_CASES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS unit TIMEOUT 300)
  # The environment is a list, which the discovery's PROPERTIES cannot carry: it is set on
  # the listed cases by a script that ctest reads after the list.
  set(environment_script ${CMAKE_CURRENT_BINARY_DIR}/${binary}_environment.cmake)
  file(WRITE ${environment_script}
    "if(${binary}_CASES)\n"
    "  set_tests_properties(\${${binary}_CASES} PROPERTIES ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_script})
endfunction()

# zelvo_stamp_version(<target>): the program or shared library carries the project's
# version in an ELF note, which the file-version reader reads back.
set(ZELVO_VERSION_NOTE ${PROJECT_BINARY_DIR}/generated/version_note.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_note.cpp.in ${ZELVO_VERSION_NOTE} @ONLY)
function(zelvo_stamp_version target)
  target_sources(${target} PRIVATE ${ZELVO_VERSION_NOTE})
endfunction()

# zelvo_program(<target> <sources>... [DEPS <targets>...]): a stamped program.
function(zelvo_program target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  zelvo_stamp_version(${target})
endfunction()

# zelvo_integration_test(<name> COMMAND <args>...): a test with real programs and peers.
function(zelvo_integration_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

