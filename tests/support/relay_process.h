// The built ferrolt-relay as a child process of a test, and a small HTTPS
// client that trusts only the test CA. The relay listens on 127.0.0.1 on a
// free port, keeps its database in its own TempDir and runs with test
// control (the test build, ferrolt-relay-testnet) unless asked not to.
// Every request of a test comes from 127.0.0.1, so the per-address limits
// are off unless a test sets them. FERROLT_RELAY_BINARY,
// FERROLT_RELAY_TESTNET_BINARY and FERROLT_TEST_PKI come from the build.
//
// FERROLT_RELAY_WRAPPER, when set, is a command that every relay started
// here runs under, split on spaces, e.g.
//   valgrind --leak-check=full --log-file=/some/folder/relay.%p
// The wrapper must not write to standard output or error (the "listening"
// line and the request log), and every wait for the relay is then longer.
//
// FERROLT_RELAY_STORE=postgresql runs every relay on PostgreSQL instead of
// SQLite: one server per test program (PgCluster::shared()), a fresh
// database per relay. The test program then skips every test when
// PostgreSQL is not installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace ferrolt::test {

// Whether relays started here run on PostgreSQL (FERROLT_RELAY_STORE).
bool relay_uses_postgresql();

// The test PKI folder: ca.pem, server.pem/.key, other-ca.pem, other-server.pem/.key.
std::string test_pki();

// Runs the relay once with `args` (not counting argv[0]), under the wrapper
// when one is set, and waits for it; the test build when `testnet`.
RunResult run_relay(const std::vector<std::string>& args, bool testnet = false);

struct RelayOptions {
  bool test_control = true;
  // A pair of the test PKI ("server", "other-server"), unless cert_file and
  // key_file name other files.
  std::string certificate = "server";
  std::string cert_file;
  std::string key_file;
  // Replace the flags that turn the per-address limits off.
  std::vector<std::string> limit_args = {
      "--link-rate", "0", "--request-rate", "0", "--max-connections-per-address", "0"};
  std::vector<std::string> extra_args;
  // The --listen address without its port. It must take connections to
  // 127.0.0.1 too, where url() points: "[::]" also serves IPv6 clients.
  std::string listen = "127.0.0.1";
  bool admin = false;    // --admin-listen 127.0.0.1:0
  std::string database;  // --db; a fresh one of its own when empty
};

class RelayProcess {
 public:
  // Starts the relay and waits for its "listening" line; throws
  // std::runtime_error when it does not come up. `certificate` names the
  // pair of the test PKI it serves with: "server" (signed by the test CA),
  // "other-server" (signed by a CA that nothing trusts) or "rsa-server" (an
  // RSA key, signed by the test CA).
  // `database` names the relay's --db (a fresh one of its own when empty).
  explicit RelayProcess(bool test_control = true, const std::string& certificate = "server",
                        const std::string& database = "");
  explicit RelayProcess(const RelayOptions& options);
  // Stops the relay (SIGTERM, then SIGKILL if it hangs, saying so).
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int port() const { return port_; }
  // The admin port, with RelayOptions::admin.
  int admin_port() const { return admin_port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;
  // The SQLite file, or the PostgreSQL URI when relay_uses_postgresql().
  const std::string& db_path() const { return db_path_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // What the relay wrote to standard error so far (one line per request).
  std::string log() const;

  // SIGKILL, and waits for the process to end.
  void kill9();
  // Starts it again on the same database, on the same port when that is
  // still free, else on a new one (see port()).
  void restart();
  // SIGTERM and waits; the exit status, or 128 + signal.
  int stop();

 private:
  void start(int port);

  RelayOptions options_;
  TempDir dir_;
  std::string db_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  int admin_port_ = 0;
};

// The inbox uploads in a relay's request log: pieces stored under a new
// number (201) and sent again under a number already stored (204).
struct InboxPuts {
  int stored = 0;
  int replaced = 0;
};
InboxPuts count_inbox_puts(const std::string& relay_log);

struct HttpsAnswer {
  int status = -1;                             // -1: no answer; `error` says why
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;

  // The header's value, "" when absent; `name` in lower case.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request over a fresh connection, verifying the server against
// `ca_file` (the test CA by default). `path` is sent as given, query included.
HttpsAnswer https_request(const std::string& url, const std::string& method,
                          const std::string& path,
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& body = "", const std::string& ca_file = "");

// Sends raw bytes over TLS (test CA verified) and returns everything the
// server sends until it closes or `timeout` passes; for requests that a
// normal client would refuse to send.
std::string tls_exchange(const std::string& url, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A device linked through the relay's own endpoints, as the Deck and PC
// would do: pair, link, poll.
struct LinkedDevice {
  int64_t device_id = 0;
  std::string device_token;
  std::string pc_token;
  std::string lookup;
  std::string poll;
  std::string pc_key;  // as registered: 43 characters of base64url
};
// Throws std::runtime_error when any step fails. `lookup` (random when
// empty) must be 6 characters of the code alphabet and unused at the relay;
// `pc_key` (random when empty) is the key text the PC registers, e.g. a real
// X25519 public key when the test opens the pieces.
LinkedDevice link_test_device(const std::string& url, const std::string& lookup = "",
                              const std::string& pc_key = "");

}  // namespace ferrolt::test
