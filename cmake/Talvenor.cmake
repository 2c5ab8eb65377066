# talvenor_test(NAME name SOURCES a_test.cc ... LIBS lib ... [SERIAL] [LABELS l ...] [TIMEOUT s]
#               [GROUPS group=filter ...])
# Builds one GoogleTest binary and registers it with ctest as a single test,
# or, with GROUPS, as one test per group ("name.group", running the cases of
# the GoogleTest filter) so that the groups of a long suite run side by side,
# each with hosts of its own. "name.groups" then checks that every case of the
# binary falls in exactly one group. One group's filter may be REST: the cases
# of no other group (their filters must then all be positive), so that a case
# added later runs there.
function(talvenor_test)
  if(NOT TALVENOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;GROUPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(_tests)
  set(_filters)
  if(T_GROUPS)
    set(_named)
    foreach(g IN LISTS T_GROUPS)
      if(NOT g MATCHES "=REST$")
        string(REGEX REPLACE "^[^=]*=" "" _f "${g}")
        if(_f MATCHES "-")
          message(FATAL_ERROR "${T_NAME}: group \"${g}\" beside a REST group must be positive")
        endif()
        list(APPEND _named "${_f}")
      endif()
    endforeach()
    string(JOIN ":" _rest ${_named})
    set(_rest "-${_rest}")
    foreach(g IN LISTS T_GROUPS)
      string(FIND "${g}" "=" _eq)
      if(_eq LESS 1)
        message(FATAL_ERROR "${T_NAME}: group \"${g}\" is not name=filter")
      endif()
      string(SUBSTRING "${g}" 0 ${_eq} _group)
      math(EXPR _from "${_eq} + 1")
      string(SUBSTRING "${g}" ${_from} -1 _filter)
      if(_filter STREQUAL "REST")
        set(_filter "${_rest}")
      endif()
      add_test(NAME ${T_NAME}.${_group} COMMAND ${T_NAME} --gtest_filter=${_filter})
      list(APPEND _tests ${T_NAME}.${_group})
      list(APPEND _filters ${_filter})
    endforeach()
    string(JOIN "|" _joined ${_filters})
    add_test(NAME ${T_NAME}.groups COMMAND ${CMAKE_COMMAND} -DTEST_BINARY=$<TARGET_FILE:${T_NAME}>
             "-DGROUP_FILTERS=${_joined}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckTestGroups.cmake)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(_tests ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${_tests} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TALVENOR_BUILD_DIR=${CMAKE_BINARY_DIR};TALVENOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};TALVENOR_TEST_TIMEOUT=${T_TIMEOUT}")
  if(T_SERIAL)
    # One at a time, beside the others (they share fixed ports and paths
    # among themselves, nothing with the rest): a lock of their own rather
    # than a run alone, which left every other slot idle at the run's end.
    # Label "serial" too: scripts/test.sh may run them in a run of their own.
    set_tests_properties(${_tests} PROPERTIES RESOURCE_LOCK talvenor_serial)
    list(APPEND T_LABELS serial)
  endif()
  if(T_LABELS)
    set_tests_properties(${_tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(TALVENOR_TEST_STAGES)
    _tv_test_stage(${T_NAME} "${_tests}" ${T_SERIAL})
  endif()
endfunction()

# Test stages (TALVENOR_TEST_STAGES, scripts/test.sh): the tests start
# before the build has ended. The target tv_stage1 builds every program,
# library and module and the binaries of the suites that take longest (a
# cost of at least TALVENOR_EARLY_TEST_SECONDS in tests/ctest-costs.txt)
# and of the serial ones; ctest runs those while its test tv_build_rest
# builds the rest at the lowest priority, in the time the running suites
# leave idle. Every other test needs that build (fixture tv_built).
function(_tv_test_costs out)
  get_property(_read GLOBAL PROPERTY TALVENOR_TEST_COSTS_READ)
  if(NOT _read)
    set(_early)
    file(STRINGS ${PROJECT_SOURCE_DIR}/tests/ctest-costs.txt _lines)
    foreach(l IN LISTS _lines)
      if(l MATCHES "^([^ ]+) [0-9]+ ([0-9.]+)$")
        if(CMAKE_MATCH_2 GREATER_EQUAL TALVENOR_EARLY_TEST_SECONDS)
          list(APPEND _early ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY TALVENOR_TEST_COSTS_READ TRUE)
    set_property(GLOBAL PROPERTY TALVENOR_LONG_TESTS "${_early}")
  endif()
  get_property(_long GLOBAL PROPERTY TALVENOR_LONG_TESTS)
  set(${out} "${_long}" PARENT_SCOPE)
endfunction()

function(_tv_test_stage target tests serial)
  set(_early ${serial})
  _tv_test_costs(_long)
  foreach(t IN LISTS tests)
    if(t IN_LIST _long)
      set(_early TRUE)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TALVENOR_TEST_TARGETS ${target})
  if(_early)
    set_property(GLOBAL APPEND PROPERTY TALVENOR_EARLY_TEST_TARGETS ${target})
  else()
    set(_all ${tests})
    if(NOT tests STREQUAL target)
      list(APPEND _all ${target}.groups)
    endif()
    set_tests_properties(${_all} PROPERTIES FIXTURES_REQUIRED tv_built)
  endif()
endfunction()

# talvenor_test_stages(): after every folder is added, the target tv_stage1
# and the test tv_build_rest.
function(talvenor_test_stages)
  if(NOT TALVENOR_TESTS OR NOT TALVENOR_TEST_STAGES)
    return()
  endif()
  _tv_collect_targets(${PROJECT_SOURCE_DIR} _all)
  get_property(_tests GLOBAL PROPERTY TALVENOR_TEST_TARGETS)
  get_property(_early GLOBAL PROPERTY TALVENOR_EARLY_TEST_TARGETS)
  set(_deps)
  foreach(t IN LISTS _all)
    get_target_property(_type ${t} TYPE)
    get_target_property(_excluded ${t} EXCLUDE_FROM_ALL)
    if(_type STREQUAL "INTERFACE_LIBRARY" OR _excluded)
      continue()
    endif()
    if(t IN_LIST _tests AND NOT t IN_LIST _early)
      continue()
    endif()
    list(APPEND _deps ${t})
  endforeach()
  add_custom_target(tv_stage1)
  add_dependencies(tv_stage1 ${_deps})
  # As many compilers as the processors this test run may use (nproc
  # follows the run's processor set), all at the lowest priority. It counts
  # as two of ctest's slots: scripts/test.sh gives a staged run one slot
  # more, which a suite takes once this build has ended.
  add_test(NAME tv_build_rest
           COMMAND sh -c "exec nice -n 19 \"$0\" --build \"$1\" --parallel \"$(nproc)\""
                   ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  set_tests_properties(tv_build_rest PROPERTIES FIXTURES_SETUP tv_built TIMEOUT 3600
                       COST 100000 PROCESSORS 2)
endfunction()

# talvenor_api_module(target ...): web-API modules that a host loads. The
# build lists their file names, in the order of their names (the order a
# host loads them in), in lib/api-modules.list (talvenor_api_module_list),
# which scripts/start-host.sh hands apihost.
function(talvenor_api_module)
  set_property(GLOBAL APPEND PROPERTY TALVENOR_API_MODULES ${ARGN})
endfunction()

function(talvenor_api_module_list)
  get_property(_modules GLOBAL PROPERTY TALVENOR_API_MODULES)
  list(SORT _modules)
  set(_names "")
  foreach(t IN LISTS _modules)
    string(APPEND _names "$<TARGET_FILE_NAME:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/api-modules.list CONTENT "${_names}")
endfunction()
