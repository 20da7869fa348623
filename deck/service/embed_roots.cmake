# Turns a PEM file of root certificates into a C++ source that carries its
# bytes, so the roots travel inside the program. Called at build time:
#   cmake -DPEM=<file> -DOUT=<source> -P embed_roots.cmake
if(NOT EXISTS "${PEM}")
  message(FATAL_ERROR "The root certificate file ${PEM} does not exist")
endif()
file(READ "${PEM}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "The root certificate file ${PEM} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keep the generated source readable by tools.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUT}.new"
  "// Generated from ${PEM} at build time.\n"
  "#include \"service/build_settings.h\"\n\n"
  "namespace ferrolt::service::build {\n\n"
  "const unsigned char kCarriedRoots[] = {\n${bytes}\n};\n"
  "const std::size_t kCarriedRootsSize = ${size};\n\n"
  "}  // namespace ferrolt::service::build\n")
file(RENAME "${OUT}.new" "${OUT}")
