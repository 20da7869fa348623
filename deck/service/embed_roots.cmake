# Turns a PEM file of root certificates into a C++ source that carries its
# bytes, so the roots travel inside the program. Called at build time:
#   cmake -DPEM=<file> -DOUT=<source> -P embed_roots.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
ferrolt_embed_bytes("${PEM}" bytes size)
file(WRITE "${OUT}.new"
  "// Generated from ${PEM} at build time.\n"
  "#include \"service/build_settings.h\"\n\n"
  "namespace ferrolt::service::build {\n\n"
  "const unsigned char kCarriedRoots[] = {\n${bytes}\n};\n"
  "const std::size_t kCarriedRootsSize = ${size};\n\n"
  "}  // namespace ferrolt::service::build\n")
file(RENAME "${OUT}.new" "${OUT}")
