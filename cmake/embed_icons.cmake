# Turns the icon's PNGs and its SVG into a C++ source that carries their
# bytes, so that the program can lay its own menu entry anywhere. Called at
# build time:
#   cmake -DOUT=<source> -DSVG=<file> -DPNG_FOLDER=<folder> -DSIZES=<n;n;..> -P embed_icons.cmake
function(bytes_of file out_var)
  file(READ "${file}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "The icon file ${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes to a line keep the generated source readable by tools.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
foreach(size IN LISTS SIZES)
  bytes_of("${PNG_FOLDER}/${size}.png" bytes)
  string(APPEND arrays "const unsigned char kPng${size}[] = {\n${bytes}\n};\n")
  string(APPEND entries "    {\"${size}x${size}\", \"ferrolt.png\", kPng${size}, sizeof kPng${size}},\n")
endforeach()
bytes_of("${SVG}" bytes)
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
