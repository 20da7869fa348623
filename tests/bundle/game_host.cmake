# The game host of the chroot test in a tree built without the tests (the
# portable release tree): it loads FerroltETS2.so and replays a drive file,
# like ferrolt-replay-drive, and needs only the C library, as the game does.
set(bundle_plugin_tests ${PROJECT_SOURCE_DIR}/tests/plugin)
add_executable(ferrolt-bundle-replay EXCLUDE_FROM_ALL
  ${bundle_plugin_tests}/replay/replay_main.cpp
  ${bundle_plugin_tests}/replay/replay.cpp
  ${bundle_plugin_tests}/replay/timeline.cpp
  ${bundle_plugin_tests}/host/game_host.cpp)
target_include_directories(ferrolt-bundle-replay PRIVATE
  ${bundle_plugin_tests}/replay ${bundle_plugin_tests}/host ${PROJECT_SOURCE_DIR}/plugin)
target_compile_definitions(ferrolt-bundle-replay PRIVATE
  FERROLT_DRIVES_FOLDER="" FERROLT_PLUGIN_LIBRARY="$<TARGET_FILE:FerroltETS2>")
target_link_libraries(ferrolt-bundle-replay PRIVATE ${CMAKE_DL_LIBS})
