// Choosing the store from the --db value, and what both stores share.
#include <chrono>

#include "store/store.h"

namespace ferrolt::relay {

int64_t store_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The view returned points at a string literal, so it outlives the argument. The match is
// case-sensitive and from the first character; an empty result is what sends open_store to SQLite.
std::string_view uri_scheme(std::string_view location) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (location.substr(0, scheme.size()) == scheme) return scheme;
  }
  return {};
}

}  // namespace

bool is_postgresql_uri(std::string_view location) {
  return !uri_scheme(location).empty();
}

std::string redact_uri(std::string_view uri) {
  const std::string_view scheme = uri_scheme(uri);
  std::string_view rest = uri.substr(scheme.size());
  // The query is cut off before the path and user part are looked for, so a '/' or '@' inside a
  // parameter value can't be mistaken for either.
  const std::size_t query_at = rest.find('?');
  std::string_view query = query_at == std::string_view::npos ? "" : rest.substr(query_at + 1);
  std::string_view before_query = rest.substr(0, query_at);
  const std::size_t path_at = before_query.find('/');
  std::string_view authority = before_query.substr(0, path_at);
  const std::string_view path =
      path_at == std::string_view::npos ? "" : before_query.substr(path_at);

  std::string out(scheme);
  // The last '@' ends the user part, so "ann:p@ss@db" comes out as "ann@db": everything from the
  // first ':' up to that '@' is dropped.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    out += user_info.substr(0, user_info.find(':'));
    out += '@';
    authority = authority.substr(at + 1);
  }
  out += authority;
  out += path;
  std::string kept;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const std::string_view name = pair.substr(0, pair.find('='));
    // The name is decoded before comparing, so "pass%77ord=x" is dropped as well. Pairs with an
    // empty name go too, while the others are kept in their original encoding.
    if (name.empty() || percent_decoded(name, false) == "password") continue;
    kept += kept.empty() ? "" : "&";
    kept += pair;
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

Result<std::unique_ptr<Store>> open_store(const std::string& location,
                                          const StoreOptions& options) {
  if (is_postgresql_uri(location)) return open_postgresql_store(location, options);
  return open_sqlite_store(location);
}

}  // namespace ferrolt::relay
