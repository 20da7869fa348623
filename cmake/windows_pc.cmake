# ferrolt-pc.exe in the Windows build: the PC side's sources with their
# Windows halves, linked statically against libsodium, libdeflate, zlib and
# OpenSSL built from Debian's source packages by scripts/windows-deps into a
# cache (FERROLT_WINDOWS_DEPS, shared by the build trees of a checkout).
# Without the cache (no network for `apt-get source`) the plugin DLL is
# still built, and ferrolt-pc.exe is not.
set(FERROLT_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps"
    CACHE PATH "Cache of the Windows libraries built by scripts/windows-deps")
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps ${FERROLT_WINDOWS_DEPS}
                RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(WARNING "The Windows libraries could not be built: no ferrolt-pc.exe")
  return()
endif()
set(deps ${FERROLT_WINDOWS_DEPS}/prefix)

function(ferrolt_windows_archive name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${deps}/lib/${file})
  target_include_directories(${name} SYSTEM INTERFACE ${deps}/include)
endfunction()
ferrolt_windows_archive(win_sodium libsodium.a)
target_compile_definitions(win_sodium INTERFACE SODIUM_STATIC)
ferrolt_windows_archive(win_deflate libdeflate.a)
ferrolt_windows_archive(win_zlib libz.a)
ferrolt_windows_archive(win_crypto libcrypto.a)
target_link_libraries(win_crypto INTERFACE ws2_32 crypt32 advapi32 user32 bcrypt)
ferrolt_windows_archive(win_ssl libssl.a)
target_link_libraries(win_ssl INTERFACE win_crypto)

set(src ${PROJECT_SOURCE_DIR})
# The app's page, compiled into the program as in the Linux build.
file(GLOB_RECURSE app_web_files CONFIGURE_DEPENDS ${src}/tools/pc/app/web/*)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/app_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${src}/tools/pc/app/web
          -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/app_assets.cpp
          -P ${src}/tools/pc/app/embed_assets.cmake
  DEPENDS ${app_web_files} ${src}/tools/pc/app/embed_assets.cmake)
add_library(ferrolt_pc_windows STATIC
  ${src}/deck/common/command.cpp ${src}/deck/common/file_lock.cpp
  ${src}/deck/common/file_lock_windows.cpp ${src}/deck/common/sys.cpp ${src}/deck/common/sys_windows.cpp
  ${src}/deck/crypto/crypto.cpp ${src}/deck/crypto/encoding.cpp ${src}/deck/crypto/random.cpp
  ${src}/deck/piece/piece.cpp
  ${src}/deck/state/state.cpp ${src}/deck/state/state_windows.cpp
  ${src}/tools/opener/opener.cpp
  ${src}/tools/pc/report/event_log.cpp ${src}/tools/pc/report/trip.cpp
  ${src}/tools/pc/report/page.cpp ${src}/tools/pc/report/report.cpp
  ${src}/tools/pc/report/words.cpp ${src}/tools/pc/index/drive_index.cpp
  ${src}/tools/pc/app/app.cpp ${src}/tools/pc/app/api.cpp ${src}/tools/pc/app/server.cpp
  ${src}/tools/pc/app/desktop.cpp ${CMAKE_CURRENT_BINARY_DIR}/app_assets.cpp
  ${src}/tools/pc/cli.cpp ${src}/tools/pc/files.cpp ${src}/tools/pc/files_windows.cpp
  ${src}/tools/pc/launcher.cpp
  ${src}/tools/pc/link.cpp ${src}/tools/pc/receive.cpp ${src}/tools/pc/relay_client.cpp
  ${src}/tools/pc/schedule_windows.cpp ${src}/tools/pc/setup.cpp ${src}/tools/pc/store.cpp)
# Their helpers share names with those of other files of other modules:
# compiled apart in a unity build.
set_source_files_properties(${src}/tools/opener/opener.cpp ${src}/tools/pc/report/event_log.cpp
  ${src}/tools/pc/app/api.cpp ${src}/tools/pc/app/server.cpp ${src}/tools/pc/app/app.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# cpp-httplib needs winsock2.h before windows.h, which the Windows halves
# batched before it include: compiled apart too.
set_source_files_properties(${src}/tools/pc/relay_client.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(ferrolt_pc_windows PUBLIC ${src}/deck ${src}/tools ${src}/tools/pc)
# The whole of cpp-httplib is its header; the Windows root store is read
# through crypt32. Answers are read in 64 KiB steps rather than 4 KiB: each
# socket read costs a trip through the system (and through wineserver under
# Wine).
target_compile_definitions(ferrolt_pc_windows PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT
  "CPPHTTPLIB_RECV_BUFSIZ=size_t(65536u)")
target_compile_definitions(ferrolt_pc_windows PRIVATE FERROLT_DEFAULT_RELAY="${FERROLT_SERVICE_URL}")
target_link_libraries(ferrolt_pc_windows
  PUBLIC win_ssl win_sodium win_deflate win_zlib ws2_32 crypt32 bcrypt advapi32 shell32 ole32
         Threads::Threads)

# The icon and the version information, compiled in by windres.
enable_language(RC)
include(${src}/cmake/icon.cmake)
set(FERROLT_PC_ICO ${CMAKE_BINARY_DIR}/icon/ferrolt.ico)
ferrolt_icon_ico(${FERROLT_PC_ICO})
configure_file(${src}/tools/pc/ferrolt-pc.rc.in ${CMAKE_BINARY_DIR}/ferrolt-pc.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/ferrolt-pc.rc PROPERTIES
  OBJECT_DEPENDS ${FERROLT_PC_ICO})

add_executable(ferrolt-pc ${src}/tools/pc/main.cpp ${CMAKE_BINARY_DIR}/ferrolt-pc.rc)
target_link_libraries(ferrolt-pc PRIVATE ferrolt_pc_windows)
# wmain: the command line as UTF-16.
target_link_options(ferrolt-pc PRIVATE -municode)

# Reads an access list back, for the tests that run ferrolt-pc.exe under Wine.
add_executable(acl_read ${src}/tests/tools/pc_windows/acl_read.cpp)
target_link_libraries(acl_read PRIVATE advapi32)
target_link_options(acl_read PRIVATE -municode)
