# Unity builds: a target of several C++ sources compiles them a batch at a
# time as one translation unit, so the headers they share are parsed, and
# the inline functions and templates they use are generated, once per batch
# instead of once per file. Targets of one source gain nothing and keep
# their own object (and their compiler cache entries).
#
# Files of one target share a batch, so names private to a file (static
# functions, anonymous namespaces) must differ between the files of a
# target. A source that cannot join a batch sets SKIP_UNITY_BUILD_INCLUSION.
#
# Two such names are common on purpose: most files name themselves in
# their log lines through a constant `kFile` or `kSrc` of their own. Within
# a batch, these tokens are renamed for each file to kFile_<the file's
# unique id> (TV_UNITY_ID), so each file keeps its own constant under its
# own name; a header that declares a `kFile` or `kSrc` for several files
# cannot be used that way (the first file to include it would rename it)
# and names it otherwise.
set(_tv_unity_before [=[
#define TV_UNITY_PASTE2(a, b) a##_##b
#define TV_UNITY_PASTE(a, b) TV_UNITY_PASTE2(a, b)
#define kFile TV_UNITY_PASTE(kFile, TV_UNITY_ID)
#define kSrc TV_UNITY_PASTE(kSrc, TV_UNITY_ID)]=])
set(_tv_unity_after "#undef kFile\n#undef kSrc")

# Sources that keep a translation unit of their own (target|source): each
# defines a private helper or constant under the name another file of its
# target uses for its own, or calls a helper of a shared header whose name
# another file of its target gives a private one (in one batch the call
# would be ambiguous or reach the other file's helper). Giving such helpers
# distinct names, or one shared definition, lets the file join a batch.
set(_tv_unity_alone
  "guestlib_instance|platform/guestlib/instance/guest_events.cc"
  "guestlib_instance|platform/guestlib/instance/guest_ops.cc"
  "guestlib_instance|platform/guestlib/instance/vdisk_live.cc"
  "guestlib_records|platform/guestlib/records/dr_vdisk.cc"
  "guestlib_records|platform/guestlib/records/vdisk.cc"
  "qxc_network|platform/qxc/network/ovs.cc"
  "webcluster|webcluster/Cluster/upkeep.cc"
  "webcluster|webcluster/Guest/clone.cc"
  "webcluster|webcluster/Guest/delete.cc"
  "webcluster|webcluster/Guest/device.cc"
  "webcluster|webcluster/Guest/edit.cc"
  "webcluster|webcluster/Guest/image.cc"
  "webcluster|webcluster/Guest/p2v.cc"
  "webcluster|webcluster/Guest/query.cc"
  "webcluster|webcluster/GuestReplica/replication_actions.cc"
  "webcluster|webcluster/GuestReplica/replication_roles.cc"
  "webcluster|webcluster/GuestReplica/replication_site.cc"
  "webfront|webfront/Host/host_query.cc"
  "webfront|webfront/Network/network.cc"
  "webfront|webfront/Protection/GuestPlan.cc"
  "webfront|webfront/Protection/GuestPlanActions.cc"
  "webfront|webfront/Protection/GuestSnapPolicy.cc"
  "webfront|webfront/Setting/setting.cc")
foreach(entry IN LISTS _tv_unity_alone)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 _t)
  list(GET entry 1 _src)
  if(NOT TARGET ${_t})
    continue()
  endif()
  # A moved or renamed file must be named here again: left out, it would
  # join a batch beside the file whose private names it shares.
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${_src})
    message(FATAL_ERROR "cmake/Unity.cmake names ${_src}, which does not exist")
  endif()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${_src} TARGET_DIRECTORY ${_t}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()

_tv_collect_targets(${CMAKE_SOURCE_DIR} _tv_unity_targets)
foreach(t IN LISTS _tv_unity_targets)
  get_target_property(_type ${t} TYPE)
  if(NOT _type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  get_target_property(_imported ${t} IMPORTED)
  if(_imported)
    continue()
  endif()
  _tv_cxx_source_count(${t} _n)
  if(_n GREATER 1)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TALVENOR_UNITY_BATCH}
      UNITY_BUILD_UNIQUE_ID TV_UNITY_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${_tv_unity_before}"
      UNITY_BUILD_CODE_AFTER_INCLUDE "${_tv_unity_after}")
  endif()
endforeach()
