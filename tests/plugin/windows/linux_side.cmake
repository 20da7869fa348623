# The Linux side of the Windows tests. Included from this folder's
# CMakeLists.txt in a Linux build that nests the Windows build
# (cmake/windows_build.cmake). Without mingw-w64 or Wine the tests are still
# built and skip with a message saying which is missing.
if(NOT FERROLT_BUILD_WINDOWS)
  return()
endif()

find_program(FERROLT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(FERROLT_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
find_program(FERROLT_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
foreach(tool FERROLT_WINE FERROLT_WINESERVER FERROLT_MINGW_OBJDUMP)
  if(NOT ${tool})
    set(${tool} "")
  endif()
endforeach()

set(windows_test_definitions
  FERROLT_WINDOWS_BIN="${FERROLT_WINDOWS_BIN}"
  FERROLT_WINE="${FERROLT_WINE}"
  FERROLT_WINESERVER="${FERROLT_WINESERVER}"
  FERROLT_MINGW_OBJDUMP="${FERROLT_MINGW_OBJDUMP}")

# The DLL's export and import tables (no Wine needed).
add_executable(plugin_windows_build_test build_test.cpp)
target_link_libraries(plugin_windows_build_test PRIVATE ferrolt_test_support GTest::gtest_main)
target_compile_definitions(plugin_windows_build_test PRIVATE ${windows_test_definitions})
gtest_discover_tests(plugin_windows_build_test)

# The DLL under Wine. One CTest test for the whole program: its cases share
# one Wine prefix, whose first start takes seconds.
if(FERROLT_BUILD_DECK)
  add_executable(plugin_windows_test wine_test.cpp)
  target_link_libraries(plugin_windows_test PRIVATE
    ferrolt_discovery ferrolt_test_support nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(plugin_windows_test PRIVATE ${windows_test_definitions}
    FERROLT_REPLAY_BINARY="$<TARGET_FILE:ferrolt-replay-drive>"
    FERROLT_DECK_BINARY="$<TARGET_FILE:ferrolt-deck>"
    FERROLT_PLUGIN_FILES="${CMAKE_BINARY_DIR}/plugin"
    FERROLT_DRIVES_FOLDER="${PROJECT_SOURCE_DIR}/tests/plugin/drives")
  add_dependencies(plugin_windows_test ferrolt-replay-drive ferrolt-deck FerroltETS2)
  add_test(NAME plugin_windows_test COMMAND plugin_windows_test)
  # ferrolt-deck install refuses while a game-like process runs.
  set_tests_properties(plugin_windows_test PROPERTIES
    RESOURCE_LOCK ${FERROLT_GAME_PROCESS_LOCK} TIMEOUT 280 COST 12)
endif()

if(TARGET ferrolt_windows)
  add_dependencies(plugin_windows_build_test ferrolt_windows)
  if(TARGET plugin_windows_test)
    add_dependencies(plugin_windows_test ferrolt_windows)
  endif()
endif()
