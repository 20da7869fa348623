// The Steam library folders: the Steam root and the folders named on the
// "path" lines of steamapps/libraryfolders.vdf.
#include <vector>

#include "common/sys.h"
#include "discovery/discovery.h"
#include "discovery/files.h"
#include "discovery/text.h"

namespace ferrolt {

namespace {

// The components of a path: empty and "." components are not counted; a
// leading "/" counts as a component of its own, so "/a" differs from "a".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (!path.empty() && path.front() == '/') components.push_back("/");
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    if (!component.empty() && component != ".") components.push_back(component);
    at = end + 1;
  }
  return components;
}

// The lines of the text: split at "\n", a "\r" before it dropped as well;
// text after the last "\n" is a line when it is not empty.
std::vector<std::string_view> vdf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The value of a "path" line, unescaped, or nothing for any other line. The
// line is cut at every double quote; pieces that are empty or white space
// only are dropped; the first that remains must be exactly "path".
std::optional<std::string> path_value(std::string_view line) {
  std::string_view key, value;
  int found = 0;
  size_t at = 0;
  while (found < 2 && at <= line.size()) {
    size_t end = line.find('"', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view piece = line.substr(at, end - at);
    at = end + 1;
    if (discovery::is_blank(piece)) continue;
    (found++ == 0 ? key : value) = piece;
  }
  if (found < 2 || key != "path") return std::nullopt;

  // Steam writes a backslash as two; nothing else is escaped.
  std::string unescaped;
  unescaped.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    unescaped.push_back(value[i]);
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
  }
  return unescaped;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return path_components(a) == path_components(b);
}

std::vector<std::string> steam_libraries(std::string_view home) {
  const std::string root = join_path(home, ".local/share/Steam");
  const auto text = discovery::read_whole_file(join_path(root, "steamapps/libraryfolders.vdf"));
  return libraries_in_list(root, text.value_or(""));
}

std::vector<std::string> libraries_in_list(std::string_view root, std::string_view text) {
  std::vector<std::string> libraries{std::string(root)};
  if (!is_valid_utf8(text)) return libraries;

  for (const std::string_view line : vdf_lines(text)) {
    auto value = path_value(line);
    if (!value || value->empty() || value->front() != '/') continue;
    bool known = false;
    for (const auto& library : libraries) {
      if (same_path(library, *value)) {
        known = true;
        break;
      }
    }
    if (!known) libraries.push_back(std::move(*value));
  }
  return libraries;
}

}  // namespace ferrolt
