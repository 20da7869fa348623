# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model
# (so that std::thread and std::mutex work, through winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FERROLT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FERROLT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERROLT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FERROLT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FERROLT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything the programs need is linked in: the game folder, and a Wine
# prefix, carry no C++ runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
