# The Windows build of the plugin nested in a Linux build tree: the same
# sources configured with the mingw-w64 toolchain in <tree>/windows and built
# with every build of this tree, so that the .so and the DLL always come from
# the same sources. FerroltETS2.dll is also copied beside FerroltETS2.so, so
# <tree>/plugin holds both prepared plugin files for `ferrolt-deck install`.
# FERROLT_WINDOWS_BIN names the Windows bin folder (the DLL, ferrolt-pc.exe
# and the Windows test programs); it is empty when mingw-w64 is missing.
option(FERROLT_BUILD_WINDOWS "Also build the Windows plugin with mingw-w64" ON)
set(FERROLT_WINDOWS_BIN "")
if(NOT FERROLT_BUILD_WINDOWS)
  return()
endif()
find_program(FERROLT_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT FERROLT_MINGW_CXX)
  message(STATUS "mingw-w64 (x86_64-w64-mingw32-g++-posix) not found: no Windows plugin")
  return()
endif()

include(ExternalProject)
set(FERROLT_WINDOWS_BIN ${CMAKE_BINARY_DIR}/windows/bin)
message(STATUS "Plugin files: ${CMAKE_BINARY_DIR}/plugin/FerroltETS2.so and FerroltETS2.dll "
               "(built in ${FERROLT_WINDOWS_BIN})")
ExternalProject_Add(ferrolt_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DFERROLT_UNITY_LIBRARIES=${FERROLT_UNITY_LIBRARIES}
  # A nested ninja does not share the outer one's job limit.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 3
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${FERROLT_WINDOWS_BIN}/FerroltETS2.dll ${CMAKE_BINARY_DIR}/plugin/FerroltETS2.dll
  BUILD_BYPRODUCTS ${FERROLT_WINDOWS_BIN}/FerroltETS2.dll ${FERROLT_WINDOWS_BIN}/ferrolt-pc.exe)
