# The release bundle's Deck tool needs nothing but the C library: with
# FERROLT_SELF_CONTAINED on, the libraries that ship a static archive are
# linked from it. Included before the Deck modules, which call these helpers
# right after finding a library.

# The static archive beside a shared library path (lib*.so -> lib*.a).
function(ferrolt_static_archive_of library out)
  string(REGEX REPLACE "\\.so(\\.[0-9.]*)?$" ".a" archive "${library}")
  if(NOT archive MATCHES "\\.a$" OR NOT EXISTS "${archive}")
    message(FATAL_ERROR "FERROLT_SELF_CONTAINED: no static archive for ${library}")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# A pkg-config imported target links its static archives instead.
function(ferrolt_static_when_self_contained target)
  if(NOT FERROLT_SELF_CONTAINED)
    return()
  endif()
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  set(archives)
  foreach(library IN LISTS libraries)
    if(library MATCHES "\\.so(\\.[0-9.]*)?$")
      ferrolt_static_archive_of("${library}" library)
    endif()
    list(APPEND archives "${library}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
endfunction()

# A variable holding a library path holds its static archive instead.
function(ferrolt_static_path_when_self_contained variable)
  if(FERROLT_SELF_CONTAINED)
    ferrolt_static_archive_of("${${variable}}" archive)
    set(${variable} "${archive}" PARENT_SCOPE)
  endif()
endfunction()
