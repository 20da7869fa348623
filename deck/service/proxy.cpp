/*
 * Chooses between a proxy and a direct connection for each host. The environment is read once into
 * ProxySettings through a caller-supplied reader; proxy_for_host then matches a host against the
 * bypass entries and returns the proxy URL or an empty text. Unusable proxy values are skipped
 * while reading, so later steps need not check them again.
 */
#include "service/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace ferrolt::service {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_usable_proxy_url(std::string_view value) {
  if (value.empty()) return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  const std::string text(value);
  // Proxy schemes are no transfer protocols, so the parser must accept
  // schemes it does not itself speak; the scheme is checked below.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme_text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK) return false;
  // libcurl allocated this text; taking ownership before the next call frees it on every return
  // below.
  std::unique_ptr<char, CurlTextDeleter> scheme(scheme_text);
  char* host_text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host_text, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlTextDeleter> host(host_text);
  if (!host || host.get()[0] == '\0') return false;
  static constexpr std::array<std::string_view, 6> proxy_schemes = {"http",    "https",  "socks4",
                                                                    "socks4a", "socks5", "socks5h"};
  const std::string name = lower(scheme.get());
  return std::find(proxy_schemes.begin(), proxy_schemes.end(), name) != proxy_schemes.end();
}

ProxySettings proxy_from_environment(const EnvironmentReader& read) {
  ProxySettings settings;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    // An unset or unusable variable does not end the search; the next name is tried.
    const char* value = read(name);
    if (value && is_usable_proxy_url(value)) {
      settings.proxy = value;
      break;
    }
  }
  const char* bypass = read("NO_PROXY");
  // NO_PROXY wins as soon as it is set, even to an empty text; no_proxy is then not read.
  if (!bypass) bypass = read("no_proxy");
  if (bypass) {
    std::string_view rest = bypass;
    while (true) {
      const size_t comma = rest.find(',');
      // Without a further comma, find gives npos and substr takes the whole rest. The list "nas,
      // ,.lan" yields "nas" and ".lan".
      const std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) settings.bypass.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

bool bypasses_proxy(const std::vector<std::string>& bypass, std::string_view host_text) {
  std::string host = lower(host_text);
  // A URL's host part keeps the brackets of an IPv6 address, while bypass entries are compared
  // without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Entries must not be empty, since front and back are read below; proxy_from_environment leaves
  // empty ones out.
  for (const std::string& raw : bypass) {
    const std::string entry = lower(raw);
    if (entry == "*") return true;
    // The dot takes part in the comparison: ".lan" matches "nas.lan" but not "lan" itself.
    if (entry.front() == '.') {
      if (ends_with(host, entry)) return true;
    } else if (entry.front() == '*') {
      // Without the star there is no boundary: "*lan" matches "nas.lan", "lan" and "vlan".
      if (ends_with(host, std::string_view(entry).substr(1))) return true;
    } else if (entry.back() == '*') {
      // The star is cut off and the rest compared as a prefix, so "build*" matches "build7".
      if (starts_with(host, std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (host == entry) {
      return true;
    }
  }
  return false;
}

std::string proxy_for_host(const ProxySettings& settings, std::string_view host) {
  if (!settings.proxy || bypasses_proxy(settings.bypass, host)) return "";
  return *settings.proxy;
}

}  // namespace ferrolt::service
