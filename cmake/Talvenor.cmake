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
