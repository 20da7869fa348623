# The Decky Loader plugin zip from this tree's own Deck tool and plugin
# builds (target ferrolt_decky_zip, built with the tree), for the tests:
# <tree>/decky/ferrolt-decky-<version>.zip. The release's zip, with the
# portable tool, comes from scripts/package.
find_program(FERROLT_NPM npm)
find_program(FERROLT_NODE node)
set(FERROLT_DECKY_ZIP "" CACHE INTERNAL "The Decky plugin zip of this tree")
if(NOT FERROLT_NPM OR NOT FERROLT_NODE)
  message(STATUS "node or npm not found (scripts/setup installs them): no Decky plugin zip")
  return()
endif()

set(FERROLT_DECKY_ZIP "${CMAKE_BINARY_DIR}/decky/ferrolt-decky-${PROJECT_VERSION}.zip"
  CACHE INTERNAL "The Decky plugin zip of this tree")
file(GLOB decky_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/decky/src/*")
set(decky_inputs
  ${decky_sources}
  "${PROJECT_SOURCE_DIR}/decky/main.py" "${PROJECT_SOURCE_DIR}/decky/plugin.json"
  "${PROJECT_SOURCE_DIR}/decky/package.json" "${PROJECT_SOURCE_DIR}/decky/package-lock.json"
  "${PROJECT_SOURCE_DIR}/decky/tsconfig.json" "${PROJECT_SOURCE_DIR}/decky/rollup.config.js"
  "${PROJECT_SOURCE_DIR}/decky/LICENSE" "${PROJECT_SOURCE_DIR}/decky/README.md"
  "${PROJECT_SOURCE_DIR}/scripts/package-decky")
if(FERROLT_WINDOWS_BIN)
  list(APPEND decky_inputs "${FERROLT_WINDOWS_BIN}/FerroltETS2.dll")
endif()
add_custom_command(OUTPUT "${FERROLT_DECKY_ZIP}"
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/package-decky" --tool "$<TARGET_FILE:ferrolt-deck>"
          --plugin-files "$<TARGET_FILE_DIR:FerroltETS2>" --version "${PROJECT_VERSION}"
          --out "${CMAKE_BINARY_DIR}/decky"
  DEPENDS ${decky_inputs} ferrolt-deck FerroltETS2
  COMMENT "Building the Decky plugin zip"
  VERBATIM)
add_custom_target(ferrolt_decky_zip ALL DEPENDS "${FERROLT_DECKY_ZIP}")
if(TARGET ferrolt_windows)
  add_dependencies(ferrolt_decky_zip ferrolt_windows)
endif()
