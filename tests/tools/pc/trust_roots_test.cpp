// Without --ca, ferrolt-pc trusts the system's roots, found as portable
// programs find them: SSL_CERT_FILE and SSL_CERT_DIR first. The built
// binary against the relay on loopback, with the test CA named that way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "pc_fixture.h"
#include "relay_process.h"

namespace ferrolt::test {
namespace {

// `args` with the fixture's data folder and relay, but no --ca.
RunResult pc_without_ca(const PcFixture& pc, std::vector<std::string> args, const EnvChanges& env) {
  args.insert(args.end(), {"--data", pc.data, "--relay", pc.relay.url()});
  EnvChanges all = {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
  for (const auto& [name, value] : env) all[name] = value;
  return run(FERROLT_PC_BINARY, args, all);
}

// Registers a Deck attempt and links with its code; the relay's poll status.
int link_and_poll(PcFixture& pc, const EnvChanges& env, RunResult& linked) {
  const FreshCode code = fresh_code();
  const std::string attempt = nlohmann::json{{"lookup", code.lookup}, {"poll", code.poll}}.dump();
  if (pc.relay.request("POST", "/v1/deck/pair", std::nullopt, attempt).status != 201) return -1;
  linked = pc_without_ca(pc, {"link", code.displayed}, env);
  return pc.relay.request("POST", "/v1/deck/poll", std::nullopt, attempt).status;
}

TEST(PcTrustRoots, CertFileFromTheEnvironmentLinks) {
  PcFixture pc;
  RunResult linked;
  EXPECT_EQ(link_and_poll(pc, {{"SSL_CERT_FILE", test_pki() + "/ca.pem"}}, linked), 200);
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  EXPECT_TRUE(exists(pc.data + "/link.json"));
}

TEST(PcTrustRoots, CertFileFromTheEnvironmentReceives) {
  PcFixture pc;
  const EnvChanges env = {{"SSL_CERT_FILE", test_pki() + "/ca.pem"}};
  const DeckLink deck = pc.link();
  const std::string file = "FerroltETS2-20260101.jsonl";
  const std::string lines = "{\"t\":1,\"type\":\"sample\",\"speed\":21.5}\n";
  ASSERT_EQ(pc.put(deck, 0, log_piece("native", file, 0, lines)), 201);
  const RunResult received = pc_without_ca(pc, {"receive", pc.out}, env);
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  const auto printed = nlohmann::json::parse(received.out);
  EXPECT_EQ(printed["applied"], 1);
  EXPECT_EQ(printed["bytes"], lines.size());
  EXPECT_EQ(read_file(pc.out + "/native/" + file), lines);
  EXPECT_TRUE(pc.waiting_seqs().empty());
}

TEST(PcTrustRoots, CertDirFromTheEnvironmentLinks) {
  PcFixture pc;
  // A hashed folder as `openssl rehash` makes it: <subject hash>.0.
  const RunResult hash =
      run("/bin/sh", {"-c", "openssl x509 -hash -noout -in \"$0\"", test_pki() + "/ca.pem"});
  if (hash.status != 0 || hash.out.size() < 9) GTEST_SKIP() << "openssl is missing";
  const std::string folder = pc.dir / "certs";
  make_dirs(folder);
  write_file(folder + "/" + hash.out.substr(0, 8) + ".0", *read_file(test_pki() + "/ca.pem"));
  RunResult linked;
  EXPECT_EQ(link_and_poll(pc, {{"SSL_CERT_DIR", folder}}, linked), 200);
  EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
}

// Printed by the harness's script once the private /etc/ssl is ready, just
// before it becomes ferrolt-pc: without it, a failure is the harness's.
constexpr const char* kHarnessReady = "harness: /etc/ssl is ready";

// Why a mount namespace with a fresh tmpfs on /etc/ssl cannot be made here
// (no root, no unshare, or unshare -m refused, as in a chroot whose root is
// no mount point or a container without the right); nothing when it can.
std::optional<std::string> private_etc_ssl_unavailable(std::string& unshare) {
  if (::geteuid() != 0) return "needs root for a private /etc/ssl";
  const RunResult found = run("/bin/sh", {"-c", "command -v unshare"});
  if (found.status != 0 || found.out.size() < 2) {
    return "needs unshare (util-linux) for a private /etc/ssl";
  }
  unshare = found.out.substr(0, found.out.find('\n'));
  const RunResult probe = run(unshare, {"-m", "/bin/sh", "-c", "mount -t tmpfs none /etc/ssl"});
  if (probe.status != 0) {
    return "unshare -m cannot give a private /etc/ssl here (exit " + std::to_string(probe.status) +
           "): " + probe.err;
  }
  return std::nullopt;
}

// The well-known bundles of other systems, tried in a mount namespace of its
// own whose /etc/ssl is a fresh tmpfs: a link code the relay does not know
// is answered as such only when the relay's certificate was trusted.
TEST(PcTrustRoots, WellKnownBundlesAreFoundWithoutTheEnvironment) {
  std::string unshare;
  if (const auto why = private_etc_ssl_unavailable(unshare)) GTEST_SKIP() << *why;
  PcFixture pc;
  const std::string ca = test_pki() + "/ca.pem", other = test_pki() + "/other-ca.pem";
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // under /etc/ssl: copied from
    bool trusted;
  };
  const Case cases[] = {
      {{{"certs/ca-certificates.crt", ca}}, true},
      {{{"ca-bundle.pem", ca}}, true},
      {{{"cert.pem", ca}}, true},
      // The first bundle that exists is the only one.
      {{{"certs/ca-certificates.crt", other}, {"ca-bundle.pem", ca}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string script = "mount -t tmpfs none /etc/ssl && mkdir /etc/ssl/certs";
    std::string names;
    for (const auto& [name, from] : c.files) {
      script += " && cp \"" + from + "\" /etc/ssl/" + name;
      names += name + " ";
    }
    script += std::string(" && echo '") + kHarnessReady + "' >&2 && exec \"$0\" \"$@\"";
    const RunResult result =
        run(unshare,
            {"-m", "/bin/sh", "-c", script, FERROLT_PC_BINARY, "link", fresh_code().displayed,
             "--data", pc.data, "--relay", pc.relay.url()},
            {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
    ASSERT_NE(result.err.find(kHarnessReady), std::string::npos)
        << names << ": the harness failed before ferrolt-pc ran (exit " << result.status
        << "): " << result.err;
    EXPECT_EQ(result.status, 1) << names << ": ferrolt-pc's status; " << result.out << result.err;
    const std::string expected = c.trusted ? "No Deck is waiting" : "not trusted";
    EXPECT_NE(result.out.find(expected), std::string::npos) << names << result.out << result.err;
  }
}

TEST(PcTrustRoots, RootsThatDoNotSignTheRelayAreRefused) {
  PcFixture pc;
  const std::string garbage = pc.dir / "garbage.pem";
  write_file(garbage,
             "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
             "-----END CERTIFICATE-----\n");
  const std::string empty_folder = pc.dir / "no-certs";
  make_dirs(empty_folder);
  struct Case {
    const char* name;
    EnvChanges env;
    std::vector<std::string> extra;
    const char* error;
  };
  const Case cases[] = {
      {"another CA", {{"SSL_CERT_FILE", test_pki() + "/other-ca.pem"}}, {}, "not trusted"},
      {"not a certificate", {{"SSL_CERT_FILE", garbage}}, {}, "Could not reach the relay"},
      {"missing file",
       {{"SSL_CERT_FILE", pc.dir / "missing.pem"}},
       {},
       "Cannot read the system's trust roots"},
      {"empty folder", {{"SSL_CERT_DIR", empty_folder}}, {}, "not trusted"},
      // The file wins over the folder, as it names the bundle.
      {"file before folder",
       {{"SSL_CERT_FILE", test_pki() + "/other-ca.pem"}, {"SSL_CERT_DIR", empty_folder}},
       {},
       "not trusted"},
      // --ca pins the roots to that file alone.
      {"--ca alone",
       {{"SSL_CERT_FILE", test_pki() + "/ca.pem"}},
       {"--ca", test_pki() + "/other-ca.pem"},
       "not trusted"},
  };
  for (const Case& c : cases) {
    const FreshCode code = fresh_code();
    std::vector<std::string> args = {"link", code.displayed};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = pc_without_ca(pc, args, c.env);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.out;
    const auto printed = nlohmann::json::parse(result.out);
    EXPECT_NE(printed["error"].get<std::string>().find(c.error), std::string::npos)
        << c.name << ": " << result.out;
    EXPECT_FALSE(exists(pc.data + "/link.json")) << c.name;
  }
}

}  // namespace
}  // namespace ferrolt::test
