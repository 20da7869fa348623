# Precompiled headers of the test programs (FERROLT_PRECOMPILED_HEADERS): the
# test framework and nlohmann/json, parsed once per tree instead of once per
# file. GCC only: Clang refuses a header precompiled with other macro
# definitions, and the clang-debug preset compiles each file with exactly its
# own includes, which shows a file that misses one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ferrolt_pch_default ON)
else()
  set(ferrolt_pch_default OFF)
endif()
option(FERROLT_PRECOMPILED_HEADERS
  "Precompile the test framework and nlohmann/json for the test programs (GCC)"
  ${ferrolt_pch_default})

# ferrolt_reuse_precompiled_headers(<from> <directory>)
# Every C++ executable and library defined in <directory> and below that links
# the test framework uses the precompiled header of <from> (the others miss
# the framework's definitions, without which GCC would not take it). GCC
# takes a header precompiled with other macro definitions as long as the
# header uses none of them.
function(ferrolt_reuse_precompiled_headers from directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target STREQUAL from OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    get_target_property(libraries ${target} LINK_LIBRARIES)
    list(FILTER libraries INCLUDE REGEX "^GTest::")
    if(sources AND libraries)
      target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    ferrolt_reuse_precompiled_headers(${from} ${subdirectory})
  endforeach()
endfunction()
