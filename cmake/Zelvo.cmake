# Helpers shared by every folder's CMakeLists.txt.

include(GoogleTest)

# Every library's unit-test binary, so that a sanitizer pass builds just those.
if(ZELVO_TESTS)
  add_custom_target(zelvo_unit_tests)
endif()

# zelvo_library(<target> [DEPS <targets>...])
# A static library of every .cpp in the calling folder (not its subfolders), except the
# unit tests (*_test.cpp) and program entries (*main.cpp). Its unit tests, when there are
# any, become one GoogleTest binary <target>_tests whose cases are CTest tests labelled "unit".
function(zelvo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|main)\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ZELVO_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    add_dependencies(zelvo_unit_tests ${target}_tests)
    # One CTest test per GoogleTest case, named <target>_tests.<Suite>.<Case>, so that
    # `ctest -R <name>` runs one; listed when ctest runs, which keeps the build as fast.
    gtest_discover_tests(${target}_tests
      TEST_PREFIX ${target}_tests.
      TEST_LIST ${target}_tests_CASES
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      PROPERTIES LABELS unit TIMEOUT 300)
    # The environment is a list, which the discovery's PROPERTIES cannot carry: it is set on
    # the listed cases by a script that ctest reads after the list.
    set(environment_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests_environment.cmake)
    file(WRITE ${environment_script}
      "if(${target}_tests_CASES)\n"
      "  set_tests_properties(\${${target}_tests_CASES} PROPERTIES ENVIRONMENT\n"
      "    \"ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVO_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_script})
  endif()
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

# zelvo_embed_resources(): bytes compiled into a program, found by id.
include(${CMAKE_CURRENT_LIST_DIR}/Resources.cmake)
