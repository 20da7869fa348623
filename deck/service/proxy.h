// The proxy decision of the service client, made by our own code from the
// environment so that libcurl's own reading of it never applies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::service {

struct ProxySettings {
  // The first usable proxy URL; nothing means requests go directly.
  std::optional<std::string> proxy;
  // The bypass entries, trimmed, empty ones left out.
  std::vector<std::string> bypass;
};

using EnvironmentReader = std::function<const char*(const char* name)>;

// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy: the
// first one set to a usable URL; the bypass list from NO_PROXY, else no_proxy.
ProxySettings proxy_from_environment(const EnvironmentReader& read);

// A value libcurl's URL parser takes (a missing scheme means http) with a
// scheme libcurl can speak to a proxy.
bool is_usable_proxy_url(std::string_view value);

// "*" bypasses every host; an entry beginning with "." or "*" names a suffix
// (the "*" itself is not part of it); one ending with "*" a prefix; any other
// entry one host. Letters compare without case; brackets of an IPv6 address
// are not part of the host.
bool bypasses_proxy(const std::vector<std::string>& bypass, std::string_view host);

// The proxy to hand to libcurl for a request to `host`: the proxy URL, or ""
// for a direct connection.
std::string proxy_for_host(const ProxySettings& settings, std::string_view host);

}  // namespace ferrolt::service
