// TLS from the Deck tool ignores the machine's OpenSSL configuration: with
// OPENSSL_CONF naming a missing file, a garbled one, or a valid one that
// loads a provider other than the default (which takes the default away),
// pair-start still reaches the relay over verified TLS.
#include <gtest/gtest.h>

#include <string>

#include "relay_process.h"
#include "support.h"

namespace ferrolt::test {
namespace {

TEST(OpenSslConfiguration, NeverChangesTheConnection) {
  RelayProcess relay;
  TempDir configs;
  write_file(configs / "garbled.cnf", "this is [not\n= a configuration\n");
  write_file(configs / "legacy-only.cnf",
             "openssl_conf = openssl_init\n[openssl_init]\nproviders = providers\n"
             "[providers]\nlegacy = legacy\n[legacy]\nactivate = 1\n");
  for (const std::string name : {"missing.cnf", "garbled.cnf", "legacy-only.cnf"}) {
    SCOPED_TRACE(name);
    TempDir data;
    const RunResult result = run(
        FERROLT_DECK_TESTNET_BINARY,
        {"pair-start", "--data", data.path(), "--plugin-files", data.path(), "--home", data.path()},
        {{"FERROLT_SERVICE_URL", relay.url()},
         {"OPENSSL_CONF", configs / name},
         {"http_proxy", std::nullopt},
         {"https_proxy", std::nullopt},
         {"HTTPS_PROXY", std::nullopt},
         {"all_proxy", std::nullopt},
         {"ALL_PROXY", std::nullopt}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"code\":\""), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace ferrolt::test
