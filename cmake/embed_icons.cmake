# Turns the icon's PNGs and its SVG into a C++ source that carries their
# bytes, so that the program can lay its own menu entry anywhere. Called at
# build time:
#   cmake -DOUT=<source> -DSVG=<file> -DPNG_FOLDER=<folder> -DSIZES=<n;n;..> -P embed_icons.cmake
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)

set(arrays "")
set(entries "")
foreach(size IN LISTS SIZES)
  ferrolt_embed_bytes("${PNG_FOLDER}/${size}.png" bytes size_unused)
  string(APPEND arrays "const unsigned char kPng${size}[] = {\n${bytes}\n};\n")
  string(APPEND entries "    {\"${size}x${size}\", \"ferrolt.png\", kPng${size}, sizeof kPng${size}},\n")
endforeach()
ferrolt_embed_bytes("${SVG}" bytes size_unused)
string(APPEND arrays "const unsigned char kSvg[] = {\n${bytes}\n};\n")
string(APPEND entries "    {\"scalable\", \"ferrolt.svg\", kSvg, sizeof kSvg},\n")

file(WRITE "${OUT}.new"
  "// Generated from ${SVG} at build time.\n"
  "#include \"pc/launcher_icons.h\"\n\n"
  "namespace ferrolt::pc {\n\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "const LauncherIcon kLauncherIcons[] = {\n${entries}};\n"
  "const size_t kLauncherIconCount = sizeof kLauncherIcons / sizeof kLauncherIcons[0];\n\n"
  "}  // namespace ferrolt::pc\n")
file(RENAME "${OUT}.new" "${OUT}")
