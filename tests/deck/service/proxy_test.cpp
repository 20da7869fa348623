// The proxy decision from the environment, made without libcurl's own
// environment reading.
#include "service/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace ferrolt::service {
namespace {

ProxySettings from(const std::map<std::string, std::string>& environment) {
  // The lookup returns null for an unset name, as getenv does, so unset and empty variables stay
  // distinct. The pointer leads into the caller's map, which outlives the call.
  return proxy_from_environment([&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(ProxyFromEnvironment, TakesTheFirstUsableVariableInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> proxy;
  };
  // The cases on order set a variable next to a later one, so the expected value tells which won.
  // A value that is empty, lacks a host, has an unclosed bracket or a space, or names a scheme
  // such as ftp is passed over; with nothing left there is no proxy. A usable value comes back as
  // written, with or without a scheme.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"ALL_PROXY first",
       {{"ALL_PROXY", "http://all:1"},
        {"all_proxy", "http://lower:1"},
        {"HTTPS_PROXY", "http://https:1"}},
       "http://all:1"},
      {"all_proxy before HTTPS_PROXY",
       {{"all_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://https:1"}},
       "http://lower:1"},
      {"HTTPS_PROXY before https_proxy",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "http://upper:1"},
      {"https_proxy before HTTP_PROXY",
       {{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://plain:1"}},
       "http://s:1"},
      {"http_proxy last", {{"http_proxy", "http://last:1"}}, "http://last:1"},
      {"unusable HTTPS_PROXY skipped for HTTP_PROXY",
       {{"HTTPS_PROXY", "http://[::1"}, {"HTTP_PROXY", "http://proxy:3128"}},
       "http://proxy:3128"},
      {"empty ALL_PROXY skipped", {{"ALL_PROXY", ""}, {"http_proxy", "http://p:1"}}, "http://p:1"},
      {"a scheme no proxy speaks is skipped",
       {{"ALL_PROXY", "ftp://p:21"}, {"https_proxy", "socks5h://127.0.0.1:1080"}},
       "socks5h://127.0.0.1:1080"},
      {"host and port without scheme", {{"HTTPS_PROXY", "proxy.lan:3128"}}, "proxy.lan:3128"},
      {"no host", {{"HTTPS_PROXY", "http://"}}, std::nullopt},
      {"white space inside", {{"HTTPS_PROXY", "http://pro xy:1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from(c.environment).proxy, c.proxy) << c.name;
  }
}

TEST(ProxyFromEnvironment, BypassListFromNoProxyElseLowerCase) {
  // The list is split at commas, trimmed of white space and rid of empty entries, which leaves
  // three here.
  EXPECT_EQ(from({{"NO_PROXY", "a, .b ,,c*"}, {"no_proxy", "x"}}).bypass,
            (std::vector<std::string>{"a", ".b", "c*"}));
  EXPECT_EQ(from({{"no_proxy", "x"}}).bypass, std::vector<std::string>{"x"});
  // NO_PROXY set, even empty, wins over no_proxy.
  EXPECT_TRUE(from({{"NO_PROXY", ""}, {"no_proxy", "x"}}).bypass.empty());
}

TEST(BypassesProxy, MatchesHostsSuffixesAndPrefixes) {
  struct Case {
    std::vector<std::string> bypass;
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {{"*"}, "anything.example", true},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "EXAMPLE.com", true},
      {{"example.com"}, "www.example.com", false},
      {{".example.com"}, "www.example.com", true},
      {{".example.com"}, "example.com", false},
      {{"*.example.com"}, "a.b.example.com", true},
      {{"*example.com"}, "badexample.com", true},
      {{"192.168.*"}, "192.168.1.7", true},
      {{"192.168.*"}, "10.192.168.1", false},
      {{"localhost"}, "127.0.0.1", false},
      {{"::1"}, "[::1]", true},
      {{"a", "b"}, "b", true},
      {{}, "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.bypass, c.host), c.bypassed) << c.host;
  }
}

TEST(ProxyForHost, EmptyMeansDirect) {
  const ProxySettings everything_bypassed =
      from({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}});
  EXPECT_EQ(proxy_for_host(everything_bypassed, "relay.example"), "");
  // Here the list names one host: relay.example still goes through the proxy, while local gets the
  // empty string.
  const ProxySettings some = from({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "local"}});
  EXPECT_EQ(proxy_for_host(some, "relay.example"), "http://proxy:3128");
  EXPECT_EQ(proxy_for_host(some, "local"), "");
  EXPECT_EQ(proxy_for_host(from({}), "relay.example"), "");
}

}  // namespace
}  // namespace ferrolt::service
