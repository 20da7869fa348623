# Tests of the driving rules, the configuration and gameplay events and the
# replayed drives. Included from this folder's CMakeLists.txt.

add_executable(plugin_driving_steps_test ${CMAKE_CURRENT_LIST_DIR}/driving_steps_test.cpp)
target_link_libraries(plugin_driving_steps_test PRIVATE ferrolt_plugin_static GTest::gtest_main)
gtest_discover_tests(plugin_driving_steps_test)
