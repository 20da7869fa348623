# Writes OUTPUT, a C++ source holding every file under WEB_DIR as bytes, with
# its path and media type, for find_asset. Run with cmake -P at build time.
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  get_filename_component(extension "${name}" EXT)
  string(TOLOWER "${extension}" extension)
  set(type "")
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js" OR extension STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(extension STREQUAL ".png")
    set(type "image/png")
  elseif(extension STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(extension STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(extension STREQUAL ".json")
    set(type "application/json")
  endif()
  # Files of other kinds (notes, tests beside the page) are not served.
  if(type STREQUAL "")
    continue()
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char asset_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", {asset_${index}, ${size}, \"${type}\"}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made at build time from the page's files: do not edit.
#include <map>
#include <string>

#include \"app/server.h\"

namespace ferrolt::app {

namespace {

${arrays}
// Shown when the program was built without the page's files.
const unsigned char missing_page[] =
    \"<!DOCTYPE html><html lang=en><meta charset=utf-8><title>Ferrolt</title>\"
    \"<p>This build of Ferrolt carries no page.</p></html>\";

}  // namespace

const Asset* find_asset(const std::string& path) {
  static const std::map<std::string, Asset> assets = {
${table}  };
  const std::string wanted = path == \"/\" ? \"/index.html\" : path;
  if (const auto found = assets.find(wanted); found != assets.end()) return &found->second;
  static const Asset placeholder{missing_page, sizeof missing_page - 1, \"text/html; charset=utf-8\"};
  if (wanted == \"/index.html\") return &placeholder;
  return nullptr;
}

}  // namespace ferrolt::app
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
