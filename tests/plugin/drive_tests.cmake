# Tests of the driving rules, the configuration and gameplay events and the
# replayed drives. Included from this folder's CMakeLists.txt.

add_executable(plugin_driving_steps_test ${CMAKE_CURRENT_LIST_DIR}/driving_steps_test.cpp)
target_link_libraries(plugin_driving_steps_test PRIVATE ferrolt_plugin_static GTest::gtest_main)
gtest_discover_tests(plugin_driving_steps_test)

# Drives written as timelines, replayed into the built library through the
# test game host.
add_library(ferrolt_drive_replay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/replay/timeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replay/replay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replay/plugin_drive.cpp)
target_include_directories(ferrolt_drive_replay PUBLIC ${CMAKE_CURRENT_LIST_DIR}/replay)
# Its helpers share names with those of timeline.cpp: compiled apart.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/replay/replay.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_definitions(ferrolt_drive_replay PRIVATE
  FERROLT_DRIVES_FOLDER="${CMAKE_CURRENT_LIST_DIR}/drives")
target_link_libraries(ferrolt_drive_replay PUBLIC
  ferrolt_game_host ferrolt_test_support nlohmann_json::nlohmann_json)

add_executable(plugin_drive_test
  ${CMAKE_CURRENT_LIST_DIR}/timeline_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_replay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_snapshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_log_folder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_events_replay_test.cpp)
target_link_libraries(plugin_drive_test PRIVATE ferrolt_drive_replay GTest::gtest_main)
# Also under ThreadSanitizer: the replays run both writer threads.
ferrolt_tsan_tests(plugin_drive_test)

# Replays a drive file into the built library from the command line.
add_executable(ferrolt-replay-drive ${CMAKE_CURRENT_LIST_DIR}/replay/replay_main.cpp)
target_link_libraries(ferrolt-replay-drive PRIVATE ferrolt_drive_replay)
