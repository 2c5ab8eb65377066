# Precompiled headers: the standard, jsoncpp and GoogleTest headers that most
# translation units include are parsed once per build, not once per file.
# One carrier target holds them for position-independent code (libraries and
# modules), another for the test executables; every other target of the
# build reuses the carrier's header (REUSE_FROM), so all share one
# compilation of it. Targets with options of their own keep their own parse.

set(_tv_pch_std
  <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string>
  <thread> <vector>)

add_library(tv_pch_pic STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/stub.cc)
target_link_libraries(tv_pch_pic PRIVATE PkgConfig::JSONCPP)
target_precompile_headers(tv_pch_pic PRIVATE ${_tv_pch_std} <json/json.h>)

if(TALVENOR_TESTS)
  add_executable(tv_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch/main.cc)
  target_link_libraries(tv_pch_test PRIVATE PkgConfig::JSONCPP GTest::gtest Threads::Threads)
  target_precompile_headers(tv_pch_test PRIVATE ${_tv_pch_std} <json/json.h> <gtest/gtest.h>)
endif()

_tv_collect_targets(${CMAKE_SOURCE_DIR} _tv_targets)
# Every target starts with the build's own options (warnings, sanitizers);
# one that adds others is left alone.
get_property(_tv_common_opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
foreach(t IN LISTS _tv_targets)
  if(t STREQUAL "tv_pch_pic" OR t STREQUAL "tv_pch_test")
    continue()
  endif()
  get_target_property(_type ${t} TYPE)
  get_target_property(_opts ${t} COMPILE_OPTIONS)
  if(_opts)
    list(REMOVE_ITEM _opts ${_tv_common_opts})
  endif()
  get_target_property(_srcs ${t} SOURCES)
  if(_opts OR NOT _srcs)
    continue()
  endif()
  set(_cxx FALSE)
  foreach(s IN LISTS _srcs)
    if(s MATCHES "\\.(cc|cpp|cxx)$")
      set(_cxx TRUE)
    endif()
  endforeach()
  if(NOT _cxx)
    continue()
  endif()
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY"
     OR _type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "OBJECT_LIBRARY")
    target_precompile_headers(${t} REUSE_FROM tv_pch_pic)
  elseif(_type STREQUAL "EXECUTABLE" AND TARGET tv_pch_test)
    get_target_property(_libs ${t} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST _libs)
      target_precompile_headers(${t} REUSE_FROM tv_pch_test)
    endif()
  endif()
endforeach()
