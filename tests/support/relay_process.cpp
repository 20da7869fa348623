/*
 * Runs the relay program for tests and talks to it over TLS. A RelayProcess turns its options into
 * a command line, spawns the relay with standard output on a pipe and standard error in a log
 * file, and learns the port from the line the relay prints. The database, the log file and the
 * port number outlive a single child process, so a relay that was stopped or killed can be started
 * again on the same data. The request helpers need only a URL and open a new connection per call;
 * link_test_device builds on https_request. Two environment variables, read through
 * relay_wrapper() and relay_uses_postgresql(), change how relays are run and where they store
 * data.
 */
#include "relay_process.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pg_cluster.h"

// POSIX leaves it to the program to declare this; start() passes it to posix_spawn so that the
// relay inherits the test's environment.
extern char** environ;

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

// A server that closes while a test still sends must give a failed write,
// not end the test program.
[[maybe_unused]] const bool sigpipe_ignored = [] {
  // The setting holds for the whole process, and an ignored signal stays ignored across exec, so
  // the spawned relay begins with SIGPIPE ignored too.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The program's path: as given when it names a folder, else the first
// executable of that name on PATH.
std::string find_program(const std::string& name) {
  // The search is done here because start() uses posix_spawn, which takes argv[0] as a path and
  // does not look through PATH.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH means the current folder: "/a::/b" tries /a, then ".", then /b.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Nothing matched: the bare name goes back, so that the attempt to start it reports the error.
  return name;
}

// The words of FERROLT_RELAY_WRAPPER; empty when it is unset.
const std::vector<std::string>& relay_wrapper() {
  // Read once, on the first call; changing the variable later in the same program has no effect.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> found;
    const char* text = std::getenv("FERROLT_RELAY_WRAPPER");
    std::istringstream split(text == nullptr ? "" : text);
    // Splits on whitespace alone and knows no quoting, so a wrapper argument cannot contain a
    // space.
    for (std::string word; split >> word;) found.push_back(word);
    if (!found.empty()) found[0] = find_program(found[0]);
    return found;
  }();
  return words;
}

// The command line that starts the relay with `args`, wrapper first.
std::vector<std::string> relay_command(const std::vector<std::string>& args, bool testnet) {
  // A copy, so the cached wrapper words stay as they are. With no wrapper the relay binary itself
  // becomes the first word, which callers run as the program.
  std::vector<std::string> command = relay_wrapper();
  command.push_back(testnet ? FERROLT_RELAY_TESTNET_BINARY : FERROLT_RELAY_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Under a wrapper such as memcheck the relay starts, answers and stops many
// times slower; the waits for it grow alike.
std::chrono::milliseconds relay_wait(std::chrono::milliseconds usual) {
  // For example, the 30 s that start() allows for the "listening" line become 300 s under a
  // wrapper.
  return relay_wrapper().empty() ? usual : usual * 10;
}

// SIGTERM, and SIGKILL when the relay has not ended after `limit`; the exit
// status, or 128 + signal.
int terminate(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGTERM);
  // A negative result means that the relay was still running when the limit passed; any other
  // value is its final status and the process is gone.
  int status = wait_for_exit(pid, limit);
  if (status < 0) {
    std::fprintf(stderr, "the relay (pid %d) did not stop on SIGTERM within %lld ms; killed\n",
                 static_cast<int>(pid), static_cast<long long>(limit.count()));
    ::kill(pid, SIGKILL);
    status = reap(pid, true);
  }
  return status;
}

struct Origin {
  std::string host;
  int port = 0;
};

Origin parse_url(const std::string& url) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("not https: " + url);
  std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return {rest, 443};
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

// A TLS connection, verified against the test CA unless `verify` is false,
// with `timeout` on every socket read and write; throws std::runtime_error
// when it fails.
class TlsConnection {
 public:
  TlsConnection(const std::string& url, std::chrono::milliseconds timeout, bool verify = true) {
    const Origin origin = parse_url(url);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(origin.host.c_str(), std::to_string(origin.port).c_str(), &hints, &found) !=
        0) {
      throw std::runtime_error("cannot resolve " + origin.host);
    }
    // Only the first address found is used. If no socket can be made, fd_ is negative and the &&
    // below skips connect.
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const bool connected = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
      // A constructor that throws never gets its destructor run, so each failure after the socket
      // exists has to close it by hand. The unique_ptr members free themselves.
      close_socket();
      throw std::runtime_error("cannot connect to " + url);
    }
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
    // timeout of zero would mean no limit at all to the socket.
    timeval limit{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SSL_CTX_load_verify_locations(ctx_.get(), (test_pki() + "/ca.pem").c_str(), nullptr);
    // With SSL_VERIFY_NONE the handshake completes even when the certificate's chain or host name
    // does not match.
    SSL_CTX_set_verify(ctx_.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set1_host(ssl_.get(), origin.host.c_str());
    if (SSL_connect(ssl_.get()) != 1) {
      close_socket();
      throw std::runtime_error("TLS handshake with " + url + " failed");
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing ssl_ would not close it. The
  // socket is closed without a TLS shutdown message.
  ~TlsConnection() { close_socket(); }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Still owned by the connection; the pointer must not be used after the TlsConnection is gone.
  SSL* ssl() const { return ssl_.get(); }

 private:
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  // Built before the constructor's body runs, which needs it to create ssl_. Members are destroyed
  // in reverse order, so the session goes before its context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

// Under a wrapper the relay prints its "listening" line long before its
// workers can take a connection; a finished handshake shows that they can.
// It sends no request, so nothing is logged or recorded, and it takes any
// certificate, as the relay may serve one that nothing trusts.
bool wait_until_serving(const std::string& url, std::chrono::milliseconds limit) {
  // One attempt without a retry: a refused connection gives false at once, and a relay that
  // accepts but stays silent gives false when a socket read times out.
  try {
    TlsConnection probe(url, limit, false);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string random_text(std::string_view alphabet, std::size_t length) {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one. The alphabet must not be empty, or the upper
  // bound would wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(generator)];
  return text;
}

// Every test of the program skips when its relays are to run on a
// PostgreSQL that is not installed.
class PostgresqlPresent : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!relay_uses_postgresql()) return;
    if (const std::optional<std::string> why = PgCluster::missing()) {
      GTEST_SKIP() << "FERROLT_RELAY_STORE=postgresql, but " << *why;
    }
  }
};
// Registered during static initialisation, because GoogleTest must know its environments before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const postgresql_present =
    ::testing::AddGlobalTestEnvironment(new PostgresqlPresent);

// A fresh database for a relay: a SQLite file in `dir`, or a database of
// this program's PostgreSQL server.
std::string relay_database(const TempDir& dir) {
  if (!relay_uses_postgresql()) return dir / "relay.db";
  PgCluster* cluster = PgCluster::shared();
  // shared() answers nullptr when missing() has a reason to give, which is what the dereference
  // relies on.
  if (cluster == nullptr) throw std::runtime_error("PostgreSQL: " + *PgCluster::missing());
  return cluster->create_database();
}

}  // namespace

// Only the exact value "postgresql" counts; unset or anything else means SQLite.
bool relay_uses_postgresql() {
  const char* store = std::getenv("FERROLT_RELAY_STORE");
  return store != nullptr && std::string_view(store) == "postgresql";
}

std::string test_pki() {
  return FERROLT_TEST_PKI;
}

RunResult run_relay(const std::vector<std::string>& args, bool testnet) {
  const std::vector<std::string> command = relay_command(args, testnet);
  // The first word is the wrapper's program when there is one, otherwise the relay; the rest are
  // its arguments.
  return run(command.front(), {command.begin() + 1, command.end()});
}

// Delegates to the constructor below, so a relay is started in one place only. Options without a
// parameter here keep their defaults.
RelayProcess::RelayProcess(bool test_control, const std::string& certificate,
                           const std::string& database)
    : RelayProcess([&] {
        RelayOptions options;
        options.test_control = test_control;
        options.certificate = certificate;
        options.database = database;
        return options;
      }()) {}

// dir_ is declared before db_path_ and log_path_ and so is ready when both are derived from it;
// moving it below them in the class would break this. A throw from start() leaves no child behind,
// as start() ends the child itself.
RelayProcess::RelayProcess(const RelayOptions& options)
    : options_(options),
      db_path_(options.database.empty() ? relay_database(dir_) : options.database),
      log_path_(dir_ / "relay.log") {
  start(0);
}

// The body runs before the members are destroyed, so the relay has ended before dir_, with its log
// and SQLite file, goes. The exit status is dropped here; a test that wants to check it calls
// stop().
RelayProcess::~RelayProcess() {
  if (running()) terminate(pid_, relay_wait(std::chrono::seconds(20)));
}

std::string RelayProcess::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string RelayProcess::log() const {
  return read_file(log_path_).value_or("");
}

// Spawns the relay and returns once it serves. Port 0 lets the system choose. pid_ and port_ are
// set only at the end, so after a throw running() is still false and port_ keeps its former
// number. No relay may be running on entry, since its pid would be overwritten.
void RelayProcess::start(int port) {
  int out_pipe[2];
  // Close-on-exec keeps both ends out of other child processes, where a stray write end would hold
  // back end of file. The adddup2 copies below, on descriptors 1 and 2, do survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // O_APPEND keeps the output of earlier runs, so after a restart log() covers all of them.
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path_);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  const std::string pki = test_pki();
  const std::string cert =
      options_.cert_file.empty() ? pki + "/" + options_.certificate + ".pem" : options_.cert_file;
  const std::string key =
      options_.key_file.empty() ? pki + "/" + options_.certificate + ".key" : options_.key_file;
  std::vector<std::string> args{"--listen", options_.listen + ":" + std::to_string(port),
                                "--cert",   cert,
                                "--key",    key,
                                "--db",     db_path_};
  if (options_.test_control) args.push_back("--test-control");
  if (options_.admin) {
    args.push_back("--admin-listen");
    // admin_port_ is 0 on the first start, which asks for any free port; a later start asks for
    // the number found then.
    args.push_back("127.0.0.1:" + std::to_string(admin_port_));
  }
  args.insert(args.end(), options_.limit_args.begin(), options_.limit_args.end());
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<std::string> command = relay_command(args, options_.test_control);
  // These pointers lead into the strings of `command`, which must stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // After the spawn the parent also gives up its write end of the pipe; while it held that, the
  // read below would never see end of file from a relay that died early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(log_fd);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    // posix_spawn returns the error number instead of setting errno.
    throw std::runtime_error(std::string("cannot start the relay: ") + std::strerror(spawned));
  }

  // The one line it prints once it serves, two with an admin port.
  std::string out;
  const auto deadline = Clock::now() + relay_wait(std::chrono::seconds(30));
  // Output may arrive in fragments, so complete lines are counted rather than reads.
  const auto lines = [&] { return std::count(out.begin(), out.end(), '\n'); };
  const long wanted = options_.admin ? 2 : 1;
  while (lines() < wanted && Clock::now() < deadline) {
    pollfd ready{out_pipe[0], POLLIN, 0};
    // Waits in steps of 100 ms so that the deadline is checked even when nothing is printed; an
    // interrupted poll just tries again.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    // End of file means the relay closed its output, usually by ending; the checks below then fail
    // without waiting for the deadline.
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  const std::string prefix = "listening " + options_.listen + ":";
  if (out.compare(0, prefix.size(), prefix) != 0 || out.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    // Ending and reaping the child comes before the throw, because pid_ is not set yet and nobody
    // else could do it.
    reap(pid, true);
    throw std::runtime_error("the relay did not start; it said: " + out + log());
  }
  const int port_now = std::stoi(out.substr(prefix.size()));
  if (options_.admin) {
    const std::string admin_prefix = "admin listening 127.0.0.1:";
    // The leading newline makes this match only at the start of a later line; the "at + 1" below
    // steps over it to reach the port's digits.
    const std::size_t at = out.find("\n" + admin_prefix);
    if (at == std::string::npos) {
      ::kill(pid, SIGKILL);
      reap(pid, true);
      throw std::runtime_error("the relay's admin port did not start; it said: " + out + log());
    }
    admin_port_ = std::stoi(out.substr(at + 1 + admin_prefix.size()));
  }
  if (!relay_wrapper().empty() &&
      !wait_until_serving("https://127.0.0.1:" + std::to_string(port_now),
                          relay_wait(std::chrono::seconds(30)))) {
    terminate(pid, relay_wait(std::chrono::seconds(30)));
    throw std::runtime_error("the relay did not take a connection; it said: " + out + log());
  }
  pid_ = pid;
  port_ = port_now;
}

void RelayProcess::kill9() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // Reaping frees the process entry. Clearing pid_ afterwards matters, since the system may give
  // the same number to another process.
  reap(pid_, true);
  pid_ = -1;
}

// Also works after kill9() or stop(), which leave port_ alone, so URLs a test already holds
// normally stay valid.
void RelayProcess::restart() {
  if (running()) stop();
  try {
    // Any failure to start leads to the second attempt, not just a taken port; if that fails as
    // well, its exception reaches the caller.
    start(port_);
  } catch (const std::runtime_error&) {
    start(0);  // the old port was taken meanwhile
  }
}

// Answers -1 when no relay is running, which no exit status can be.
int RelayProcess::stop() {
  if (!running()) return -1;
  const int status = terminate(pid_, relay_wait(std::chrono::seconds(30)));
  pid_ = -1;
  return status;
}

InboxPuts count_inbox_puts(const std::string& relay_log) {
  InboxPuts puts;
  std::istringstream lines(relay_log);
  for (std::string line; std::getline(lines, line);) {
    // "TIME METHOD PATH STATUS DURATION"
    std::istringstream words(line);
    std::string when, method, path, status;
    // Lines with fewer than four words are something other than a request and are skipped.
    if (!(words >> when >> method >> path >> status)) continue;
    if (method != "PUT" || !path.starts_with("/v1/deck/inbox/")) continue;
    // The comparison adds 1 or 0: "T PUT /v1/deck/inbox/7 201 3ms" raises stored to 1, while a
    // refused upload such as 413 changes neither count.
    puts.stored += status == "201";
    puts.replaced += status == "204";
  }
  return puts;
}

// A failed connection, handshake or transfer does not throw: status stays -1 and error holds the
// reason. Any HTTP status, 404 and 500 included, is an answer with error empty. Only an unusable
// URL throws, from parse_url.
HttpsAnswer https_request(const std::string& url, const std::string& method,
                          const std::string& path,
                          const std::map<std::string, std::string>& headers,
                          const std::string& body, const std::string& ca_file) {
  const Origin origin = parse_url(url);
  httplib::SSLClient client(origin.host, origin.port);
  client.set_ca_cert_path(ca_file.empty() ? test_pki() + "/ca.pem" : ca_file);
  client.enable_server_certificate_verification(true);
  // Keeps the client from escaping the path, so a test can send one that is already encoded or
  // deliberately odd.
  client.set_url_encode(false);
  client.set_keep_alive(false);
  // Bodies arrive as the server sent them.
  client.set_decompress(false);
  client.set_connection_timeout(std::chrono::seconds(20));
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_write_timeout(std::chrono::seconds(60));

  httplib::Request request;
  request.method = method;
  request.path = path;
  for (const auto& [name, value] : headers) request.headers.emplace(name, value);
  request.body = body;
  // A default for bodies whose caller named no type; a Content-Type given in `headers` wins.
  if (!body.empty() && !request.has_header("Content-Type")) {
    request.headers.emplace("Content-Type", "application/octet-stream");
  }
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  HttpsAnswer answer;
  if (!client.send(request, response, error)) {
    answer.error = httplib::to_string(error);
    return answer;
  }
  answer.status = response.status;
  // Lower-case keys are what HttpsAnswer::header() looks up. A header sent several times keeps a
  // single value.
  for (const auto& [name, value] : response.headers) answer.headers[lower(name)] = value;
  answer.body = response.body;
  return answer;
}

std::string tls_exchange(const std::string& url, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  TlsConnection connection(url, timeout);
  SSL* ssl = connection.ssl();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int wrote =
        SSL_write(ssl, bytes.data() + sent,
                  static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
    // A failed write ends the sending but not the exchange: a server that rejects a request early
    // may already have sent its answer, which is read below.
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  std::string received;
  char buffer[16384];
  const auto deadline = Clock::now() + timeout;
  // The clock is checked between reads; with a silent server it is the socket's own read timeout
  // that ends the loop.
  while (Clock::now() < deadline) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    // A close, a timeout and an error all end here alike, and the caller gets whatever arrived
    // before.
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// The order of the three requests matters: pair announces the lookup code, link attaches the PC's
// key to it, and only then can poll collect the device token. The link answer supplies the device
// id and the PC's token.
LinkedDevice link_test_device(const std::string& url, const std::string& lookup,
                              const std::string& pc_key) {
  using nlohmann::json;
  constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // A character's place is its 6-bit value: A is 0, E is 4, 8 is 60. A 32-byte key is 256 bits and
  // takes 43 characters, or 258 bits, so the last one has two unused low bits. The 16 characters
  // allowed there for a random pc_key are those whose value is a multiple of four.
  constexpr std::string_view kBase64url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  LinkedDevice device;
  device.lookup = lookup.empty() ? random_text(kCodeAlphabet, 6) : lookup;
  device.poll = random_text(kBase64url, 43);
  // A key text whose last character leaves the unused bits zero.
  device.pc_key =
      pc_key.empty() ? random_text(kBase64url, 42) + random_text("AEIMQUYcgkosw048", 1) : pc_key;
  // Random hex, not a MAC computed from the key, and not kept in LinkedDevice.
  const std::string key_mac = random_text("0123456789abcdef", 64);
  const std::map<std::string, std::string> json_type{{"Content-Type", "application/json"}};
  // Pair and poll send this same body, so the poll refers to the attempt that pair opened.
  const std::string attempt = json{{"lookup", device.lookup}, {"poll", device.poll}}.dump();

  auto expect = [](const HttpsAnswer& answer, int status, const char* step) {
    if (answer.status != status) {
      // When no answer came at all, the status reads -1, the body is empty and the error text
      // explains it.
      throw std::runtime_error(std::string(step) + " answered " + std::to_string(answer.status) +
                               " " + answer.body + answer.error);
    }
  };
  expect(https_request(url, "POST", "/v1/deck/pair", json_type, attempt), 201, "pair");
  const HttpsAnswer linked = https_request(
      url, "POST", "/v1/pc/link", json_type,
      json{{"lookup", device.lookup}, {"pc_key", device.pc_key}, {"key_mac", key_mac}}.dump());
  expect(linked, 201, "link");
  const HttpsAnswer polled = https_request(url, "POST", "/v1/deck/poll", json_type, attempt);
  expect(polled, 200, "poll");
  const json link_body = json::parse(linked.body);
  const json poll_body = json::parse(polled.body);
  device.device_id = link_body.at("device_id").get<int64_t>();
  device.pc_token = link_body.at("pc_token").get<std::string>();
  device.device_token = poll_body.at("device_token").get<std::string>();
  return device;
}

}  // namespace ferrolt::test
