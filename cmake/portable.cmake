# The portable release build: compiled and linked in the Debian 11 build root
# (glibc 2.31) by its clang 16, with libc++ and libgcc linked in, against the
# static libraries that scripts/portable-root builds into build/portable/deps.
# The programs it makes run on glibc 2.31 and newer and need nothing but the C
# library. The compilers run in the root through scripts/portable-exec, which
# binds the checkout into it at its own path, so every path means the same
# inside the root and out; the host's cmake, ninja, ar and pkg-config drive
# them.
set(FERROLT_PORTABLE_DIR "${CMAKE_CURRENT_LIST_DIR}/../build/portable" CACHE PATH
  "The portable build's root and libraries (scripts/portable-root)")
# Test projects of try_compile read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROLT_PORTABLE_DIR FERROLT_PORTABLE_BOOTSTRAP)
get_filename_component(portable_dir "${FERROLT_PORTABLE_DIR}" ABSOLUTE)
set(portable_root "${portable_dir}/root")
set(portable_deps "${portable_dir}/deps")
if(NOT FERROLT_PORTABLE_BOOTSTRAP AND NOT EXISTS "${portable_deps}/lib/libcurl.a")
  message(FATAL_ERROR "No portable build root in ${portable_dir}: run scripts/portable-root first")
endif()

# For the project: this is a portable build, and the versions it links in.
set(FERROLT_PORTABLE_BUILD ON)
set(FERROLT_PORTABLE_VERSIONS "${portable_deps}/versions.txt")

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/portable-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/portable-c++")
set(CMAKE_AR /usr/bin/ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/ranlib CACHE FILEPATH "")

# libc++ (with libc++abi) and libgcc linked into every program and library
# (glibc 2.31 keeps the threads in libpthread, which libc++ needs):
# no shared C++ runtime is needed where they run.
# libc++ declares its string and stream templates extern, instantiated in
# the library, so every append and push_back would be a call; instantiated
# here, and with clang's inliner as willing as GCC's, they are inlined as with
# the development build (records and pieces are built of short appends whose
# calls cost as much as their work). The linker is given the compile flags
# too, hence -Qunused-arguments.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -D_LIBCPP_DISABLE_EXTERN_TEMPLATE -mllvm -inline-threshold=1000")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-stdlib=libc++ -static-libstdc++ -static-libgcc -pthread -Qunused-arguments")
endforeach()

# Libraries and headers come from the built libraries and the root only;
# programs (pkg-config, perl) are the host's.
set(CMAKE_FIND_ROOT_PATH "${portable_deps};${portable_root}")
set(CMAKE_PREFIX_PATH "${portable_deps}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A run path into the root would load its C library into a program run here.
set(CMAKE_SKIP_BUILD_RPATH ON)
set(OPENSSL_ROOT_DIR "${portable_deps}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR}
  "${portable_deps}/lib/pkgconfig:${portable_root}/usr/lib/x86_64-linux-gnu/pkgconfig:${portable_root}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
