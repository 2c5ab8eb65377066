# _tv_collect_targets(dir out): every target defined in dir and the folders
# below it, for the build-wide passes over the targets (cmake/Unity.cmake,
# cmake/Pch.cmake).
function(_tv_collect_targets dir out)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    _tv_collect_targets(${s} sub)
    list(APPEND ts ${sub})
  endforeach()
  set(${out} ${ts} PARENT_SCOPE)
endfunction()

# _tv_cxx_source_count(target out): how many C++ sources the target compiles.
function(_tv_cxx_source_count t out)
  get_target_property(srcs ${t} SOURCES)
  set(n 0)
  if(srcs)
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\.(cc|cpp|cxx)$")
        math(EXPR n "${n} + 1")
      endif()
    endforeach()
  endif()
  set(${out} ${n} PARENT_SCOPE)
endfunction()
