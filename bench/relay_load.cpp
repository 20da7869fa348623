// The relay under load, in three set-ups one after another under the same
// load: one node on SQLite, one node on PostgreSQL, and three nodes on
// PostgreSQL behind HAProxy (TLS passed through). In each, many Decks are
// linked, each makes one warm-up request (all at once, so that the nodes
// are in the state of a service that has been running: database
// connections open, statements prepared), then all put their pieces into
// the inbox at once. Reports per set-up the PUT latency percentiles and
// throughput, the CPU seconds of the relay nodes, PostgreSQL, HAProxy and
// this client (and so the cores used), and checks that every accepted piece
// is stored exactly once with the bytes that were sent. "listen_overflows"
// counts the connections the machine dropped meanwhile at a full listening
// queue (each delays its client by a second). Loopback only; counts and
// sizes bounded.
//
//   relay_load [DECKS [PIECES [BYTES]]] [--pg URI] [--only sqlite|pg|pg3] [--rounds N]
//              [--fresh-connections | --runs N [--resume]] [--db-connections N]
//              [--setup-cores LIST --client-cores LIST]
//   (defaults 200, 10, 4096, 1 round, 1 run, 16 database connections)
//
// The client. By default each Deck behaves as `ferrolt-deck sync` does: one
// sync run opens one TLS connection (a full handshake, since each run is a
// process of its own) and sends its PUTs on it one after another, kept
// alive. That is the load the relay meets from real Decks, and the goals
// are measured with it. A PUT's latency counts from before its request, and
// for the first PUT of a connection from before the connect: "opening_*"
// are those PUTs, "handshake_*" the connect and handshake alone,
// "reusing_*" the PUTs on a connection already open.
// --runs N splits each Deck's PUTs into N sync runs, each on a connection of
// its own; with --resume the later runs resume the TLS session of the one
// before, as libcurl's session cache would within one process.
// --fresh-connections puts every PUT on a fresh connection with a full
// handshake and no resumption (Connection: close): the relay's worst case,
// where TLS handshakes rather than storage set the pace.
//
// Fairness. The set-ups' processes (relay nodes, PostgreSQL, HAProxy) run on
// the same cores in every set-up, this client's threads on cores of their
// own, so that the comparison is about the design, not about the load of the
// moment: --setup-cores and --client-cores give both lists (e.g. 0-7 and
// 8-11); by default the client gets the last third of the cores this
// program may use and the set-ups the rest. With several rounds the set-ups
// take turns, so that a machine shared with others weighs on each alike, and
// a last line gives each one's medians and the goals: three nodes at least
// twice the PUT/s of one SQLite node, and at most half its p99.
//
// The SQLite node runs with its production defaults. Both PostgreSQL
// set-ups hold about the same number of database connections
// (--db-connections: one node has them all as its --db-pool, each of three
// nodes a third, rounded up), since the database server's cores, not the
// nodes, bound how many transactions run well at once.
//
// The PostgreSQL set-ups start a server of their own (PostgreSQL 15, durable:
// fsync, full page writes and synchronous commit on) with a fresh database
// for each, or fill the database that --pg or the environment variable
// FERROLT_BENCH_PG names; FERROLT_BENCH_PG_SETTINGS adds server settings
// to the server of its own (e.g. "shared_buffers=256MB commit_delay=100").
// Without PostgreSQL they are left out, and so is the three-node set-up
// without haproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "daemons.h"
#include "pg_cluster.h"
#include "relay_process.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using ferrolt::test::https_request;

// Six characters of the code alphabet, distinct for each set-up and index,
// so that set-ups sharing one database never meet.
std::string lookup_of(char setup, int round, int index) {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string lookup{setup, alphabet[round % 32]};
  for (int i = 0; i < 4; ++i, index /= 32) lookup.push_back(alphabet[index % 32]);
  return lookup;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The machine's count of connections dropped because a listening socket's
// queue was full (TcpExt ListenOverflows); each costs its client a SYN sent
// again a second later.
long listen_overflows() {
  const std::string netstat = ferrolt::test::read_file("/proc/net/netstat").value_or("");
  std::istringstream lines(netstat);
  for (std::string names, values; std::getline(lines, names) && std::getline(lines, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream name_words(names), value_words(values);
    for (std::string name, value; name_words >> name && value_words >> value;) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return 0;
}

// The timed PUTs' client: one TLS context with the test CA loaded once.
// A connection is a TCP connection to 127.0.0.1 with a verified handshake,
// resuming a saved session when given one; it carries its PUTs one after
// another, as libcurl's easy handle does for the Deck.
class TlsClient {
 public:
  explicit TlsClient(bool resume) {
    SSL_CTX_load_verify_locations(ctx_.get(), (ferrolt::test::test_pki() + "/ca.pem").c_str(),
                                  nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (resume) {
      // Sessions are kept by the caller, one per Deck, as libcurl keeps them per host.
      SSL_CTX_set_session_cache_mode(ctx_.get(),
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    } else {
      SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
    }
  }
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
};

class TlsConnection {
 public:
  TlsConnection(const TlsClient& client, int port, SSL_SESSION* session) : port_(port) {
    fd_ = ferrolt::test::connect_loopback(port, std::chrono::seconds(60));
    if (fd_ < 0) return;
    // As libcurl does.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(client.get());
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    if (session != nullptr) SSL_set_session(ssl_, session);
    open_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    if (ssl_ != nullptr) {
      if (open_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Whether it can carry a request: connected, and not closed by either side.
  bool open() const { return open_; }
  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  // The session to resume next time (the caller frees it), or nullptr.
  SSL_SESSION* session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }

  // PUT `path` with the bearer token and body; the answer's status, or -1
  // when there is none. `last` asks the relay to close after answering.
  int put(const std::string& path, const std::string& token, const std::string& body, bool last) {
    if (!open_) return -1;
    const std::string request =
        "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) + (last ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      const int wrote =
          SSL_write(ssl_, request.data() + sent, static_cast<int>(request.size() - sent));
      if (wrote <= 0) return lost();
      sent += static_cast<size_t>(wrote);
    }
    // The status line and headers, then the body they announce.
    std::string answer;
    char buffer[4096];
    size_t wanted = std::string::npos;
    bool closes = last;
    while (answer.size() < wanted) {
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) return lost();
      answer.append(buffer, static_cast<size_t>(got));
      const size_t end = answer.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        std::string head = answer.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t length = head.find("\r\ncontent-length:");
        wanted =
            end + 4 +
            (length == std::string::npos ? 0
                                         : std::strtoul(head.c_str() + length + 17, nullptr, 10));
        closes = closes || head.find("\r\nconnection: close") != std::string::npos;
      }
    }
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return lost();
    if (closes) open_ = false;
    return std::atoi(answer.c_str() + 9);
  }

 private:
  int lost() {
    open_ = false;
    return -1;
  }

  int port_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool open_ = false;
};

// Which cores the set-up's processes run on and which this client's
// threads run on: each a sorted list of CPU numbers.
struct Cores {
  std::vector<int> setup;
  std::vector<int> client;
};

// "0-6,8": the CPU numbers, or nothing when the text is not such a list.
std::optional<std::vector<int>> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    int first = 0, last = 0;
    char dash = 0;
    std::istringstream range(part);
    if (!(range >> first)) return std::nullopt;
    if (range >> dash) {
      if (dash != '-' || !(range >> last)) return std::nullopt;
    } else {
      last = first;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (j > i) {
      text += '-';
      text += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return text;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Binds the calling thread (and what it starts afterwards) to the cores.
bool pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct ClientMode {
  // Each PUT on a fresh connection with a full handshake; else one
  // connection per sync run.
  bool fresh_connections = false;
  // Sync runs per Deck (its PUTs split among them), and whether later runs
  // resume the first run's TLS session.
  int runs = 1;
  bool resume = false;
};

struct Load {
  int decks = 200;
  int pieces = 10;
  size_t bytes = 4096;
  std::vector<std::vector<std::string>> bodies;  // per Deck, per piece
};

struct Setup {
  std::string name;
  char lookup_prefix;
  int nodes;
  bool postgres;
  int db_pool = 0;  // each node's --db-pool; 0: the relay's default
};

// One set-up under the load: its JSON line; `sound` false when a piece was
// lost, stored twice or wrong.
nlohmann::json run_setup(const Setup& setup, int round, const Load& load, const ClientMode& mode,
                         const Cores& cores, const std::string& db, bool& sound) {
  ferrolt::test::TempDir folder;
  std::vector<std::unique_ptr<ferrolt::test::RelayNode>> nodes;
  std::vector<int> ports;
  for (int n = 0; n < setup.nodes; ++n) {
    std::vector<std::string> extra;
    if (setup.postgres && setup.db_pool > 0) extra = {"--db-pool", std::to_string(setup.db_pool)};
    nodes.push_back(std::make_unique<ferrolt::test::RelayNode>(
        db, folder / ("node-" + std::to_string(n) + ".log"), extra));
    nodes.back()->start();
    ports.push_back(nodes.back()->port());
  }
  std::unique_ptr<ferrolt::test::Haproxy> proxy;
  std::string url = "https://127.0.0.1:" + std::to_string(ports.front());
  if (setup.nodes > 1) {
    proxy = std::make_unique<ferrolt::test::Haproxy>(folder.path(), ports, false);
    url = proxy->url();
  }

  std::vector<ferrolt::test::LinkedDevice> devices(static_cast<size_t>(load.decks));
  {
    std::vector<std::thread> linkers;
    for (int t = 0; t < 8; ++t) {
      linkers.emplace_back([&, t] {
        pin_to(cores.client);
        for (int i = t; i < load.decks; i += 8)
          devices[i] =
              ferrolt::test::link_test_device(url, lookup_of(setup.lookup_prefix, round, i));
      });
    }
    for (auto& linker : linkers) linker.join();
  }

  const TlsClient client(mode.resume);
  const int port = proxy ? proxy->port() : ports.front();
  std::mutex mutex;
  std::vector<double> latencies_ms;
  // The PUTs that opened their connection, and those on one already open.
  std::vector<double> opening_ms, reusing_ms;
  // Connecting and the TLS handshake alone.
  std::vector<double> handshake_ms;
  int created = 0, other = 0, connections = 0, resumed = 0;
  std::atomic<int> warm_up_failures{0};
  // Every Deck's thread is up and waiting before the clock starts.
  std::latch ready(load.decks);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int d = 0; d < load.decks; ++d) {
    threads.emplace_back([&, d] {
      pin_to(cores.client);
      // A warm-up request each, all at once, as a running service has had:
      // the nodes' database connections are open and their statements known.
      const int warmed = https_request(url, "GET", "/v1/deck/status",
                                       {{"authorization", "Bearer " + devices[d].device_token}})
                             .status;
      if (warmed != 200) warm_up_failures.fetch_add(1);
      ready.count_down();
      go.wait();
      std::vector<double> mine, mine_opening, mine_reusing, mine_handshakes;
      int mine_created = 0, mine_other = 0, mine_connections = 0, mine_resumed = 0;
      SSL_SESSION* session = nullptr;
      std::unique_ptr<TlsConnection> connection;
      for (int p = 0; p < load.pieces; ++p) {
        // A run's first PUT opens its connection; a closed one is opened again.
        const int run = p * mode.runs / load.pieces;
        const bool run_ends = p + 1 == load.pieces || (p + 1) * mode.runs / load.pieces != run;
        const auto before = Clock::now();
        const bool opening = !connection || !connection->open();
        if (opening) {
          connection = std::make_unique<TlsConnection>(client, port, session);
          mine_handshakes.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          ++mine_connections;
          if (connection->resumed()) ++mine_resumed;
        }
        const int status =
            connection->put("/v1/deck/inbox/" + std::to_string(p), devices[d].device_token,
                            load.bodies[d][p], mode.fresh_connections);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        mine.push_back(ms);
        (opening ? mine_opening : mine_reusing).push_back(ms);
        (status == 201 ? mine_created : mine_other) += 1;
        if (mode.fresh_connections || run_ends) {
          if (mode.resume) {
            // The latest session, as libcurl's cache keeps it.
            if (session != nullptr) SSL_SESSION_free(session);
            session = connection->session();
          }
          connection.reset();
        }
      }
      if (session != nullptr) SSL_SESSION_free(session);
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      opening_ms.insert(opening_ms.end(), mine_opening.begin(), mine_opening.end());
      reusing_ms.insert(reusing_ms.end(), mine_reusing.begin(), mine_reusing.end());
      handshake_ms.insert(handshake_ms.end(), mine_handshakes.begin(), mine_handshakes.end());
      created += mine_created;
      other += mine_other;
      connections += mine_connections;
      resumed += mine_resumed;
    });
  }
  ready.wait();

  // CPU used from here to the end of the PUTs.
  std::vector<double> node_before;
  for (const auto& node : nodes) node_before.push_back(ferrolt::test::cpu_seconds(node->pid()));
  const double postgres_before = ferrolt::test::cpu_seconds_of("postgres");
  const double proxy_before = proxy ? ferrolt::test::cpu_seconds(proxy->pid()) : 0;
  const double client_before = process_cpu_seconds();
  const long overflows_before = listen_overflows();
  const auto start = Clock::now();
  go.count_down();
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> node_seconds;
  for (size_t n = 0; n < nodes.size(); ++n) {
    node_seconds.push_back(ferrolt::test::cpu_seconds(nodes[n]->pid()) - node_before[n]);
  }
  const double relay_seconds = std::accumulate(node_seconds.begin(), node_seconds.end(), 0.0);
  const double postgres_seconds =
      setup.postgres ? ferrolt::test::cpu_seconds_of("postgres") - postgres_before : 0;
  const double proxy_seconds = proxy ? ferrolt::test::cpu_seconds(proxy->pid()) - proxy_before : 0;
  const double client_seconds = process_cpu_seconds() - client_before;
  const long overflows = listen_overflows() - overflows_before;

  // Each PC sees exactly its Deck's pieces, once each, with the bytes sent.
  int stored = 0, wrong = 0;
  for (int d = 0; d < load.decks; ++d) {
    const auto listing = https_request(url, "GET", "/v1/pc/pieces",
                                       {{"authorization", "Bearer " + devices[d].pc_token}});
    const auto json = nlohmann::json::parse(listing.body, nullptr, false);
    if (listing.status != 200 || !json.is_object() || !json["pieces"].is_array()) {
      ++wrong;
      continue;
    }
    int expected_seq = 0;
    for (const auto& piece : json["pieces"]) {
      ++stored;
      const int seq = piece.value("seq", -1);
      if (seq != expected_seq++ || seq >= load.pieces ||
          piece.value("sha256", "") !=
              ferrolt::crypto::sha256_hex(ferrolt::crypto::bytes_of(load.bodies[d][seq]))) {
        ++wrong;
      }
    }
  }
  for (auto& node : nodes) node->stop();

  for (auto* sample : {&latencies_ms, &opening_ms, &reusing_ms, &handshake_ms}) {
    std::sort(sample->begin(), sample->end());
  }
  const auto percentile_of = [](const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  };
  const auto percentile = [&](double q) { return percentile_of(latencies_ms, q); };
  // To `digits` decimals, the nearest double to that decimal.
  const auto rounded = [](double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
  };
  sound = sound && warm_up_failures == 0 && wrong == 0 && stored == created &&
          created + other == load.decks * load.pieces;
  const double setup_cpu = relay_seconds + postgres_seconds + proxy_seconds;
  nlohmann::json per_node = nlohmann::json::array();
  for (double node : node_seconds) per_node.push_back(rounded(node, 2));
  return {{"setup", setup.name},
          {"round", round + 1},
          {"decks", load.decks},
          {"pieces_each", load.pieces},
          {"bytes_each", load.bytes},
          {"created", created},
          {"other_answers", other},
          {"stored", stored},
          {"wrong", wrong},
          {"warm_up_failures", warm_up_failures.load()},
          {"connections", connections},
          {"resumed", resumed},
          {"seconds", rounded(seconds, 3)},
          {"puts_per_second", rounded(static_cast<double>(latencies_ms.size()) / seconds, 1)},
          {"p50_ms", rounded(percentile(0.50), 1)},
          {"p99_ms", rounded(percentile(0.99), 1)},
          {"max_ms", rounded(latencies_ms.back(), 1)},
          {"opening_p50_ms", rounded(percentile_of(opening_ms, 0.50), 1)},
          {"opening_p99_ms", rounded(percentile_of(opening_ms, 0.99), 1)},
          {"handshake_p50_ms", rounded(percentile_of(handshake_ms, 0.50), 1)},
          {"handshake_p99_ms", rounded(percentile_of(handshake_ms, 0.99), 1)},
          {"reusing_p50_ms", rounded(percentile_of(reusing_ms, 0.50), 1)},
          {"reusing_p99_ms", rounded(percentile_of(reusing_ms, 0.99), 1)},
          {"cpu_seconds",
           {{"relay", rounded(relay_seconds, 2)},
            {"relay_nodes", per_node},
            {"postgres", rounded(postgres_seconds, 2)},
            {"haproxy", rounded(proxy_seconds, 2)},
            {"client", rounded(client_seconds, 2)}}},
          {"setup_cores", cpu_list_text(cores.setup)},
          {"client_cores", cpu_list_text(cores.client)},
          {"setup_cores_used", rounded(setup_cpu / seconds, 2)},
          {"client_cores_used", rounded(client_seconds / seconds, 2)},
          {"listen_overflows", overflows}};
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  ClientMode mode;
  std::string pg;
  if (const char* from_env = std::getenv("FERROLT_BENCH_PG")) pg = from_env;
  std::string only;
  int rounds = 1;
  int db_connections = 16;
  std::optional<std::vector<int>> setup_cores, client_cores;
  bool usage = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--pg" || arg == "--only") && i + 1 < argc) {
      (arg == "--pg" ? pg : only) = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--db-connections" && i + 1 < argc) {
      db_connections = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      mode.runs = std::atoi(argv[++i]);
    } else if (arg == "--fresh-connections") {
      mode.fresh_connections = true;
    } else if (arg == "--resume") {
      mode.resume = true;
    } else if ((arg == "--setup-cores" || arg == "--client-cores") && i + 1 < argc) {
      auto& into = arg == "--setup-cores" ? setup_cores : client_cores;
      into = parse_cpu_list(argv[++i]);
      usage = usage || !into;
    } else {
      numbers.push_back(arg);
    }
  }
  if (numbers.size() > 0) load.decks = std::atoi(numbers[0].c_str());
  if (numbers.size() > 1) load.pieces = std::atoi(numbers[1].c_str());
  if (numbers.size() > 2) load.bytes = std::strtoul(numbers[2].c_str(), nullptr, 10);
  if (usage || numbers.size() > 3 || load.decks < 1 || load.decks > 2000 || load.pieces < 1 ||
      load.pieces > 100 || load.bytes > (1u << 20) || rounds < 1 || rounds > 20 ||
      db_connections < 1 || db_connections > 250 || mode.runs < 1 || mode.runs > load.pieces ||
      (mode.fresh_connections && mode.runs > 1) ||
      setup_cores.has_value() != client_cores.has_value() ||
      !(only.empty() || only == "sqlite" || only == "pg" || only == "pg3")) {
    std::fprintf(stderr,
                 "usage: relay_load [DECKS<=2000 [PIECES<=100 [BYTES<=1MiB]]] [--pg URI]\n"
                 "         [--only sqlite|pg|pg3] [--rounds N<=20] [--db-connections N<=250]\n"
                 "         [--fresh-connections | --runs N<=PIECES [--resume]]\n"
                 "         [--setup-cores LIST --client-cores LIST]\n");
    return 2;
  }

  // The set-ups' processes on cores of their own, this client's threads on the rest.
  Cores cores;
  const std::vector<int> allowed = allowed_cpus();
  if (setup_cores) {
    cores = {*setup_cores, *client_cores};
  } else {
    const size_t for_client = allowed.size() >= 4 ? std::max<size_t>(1, allowed.size() / 3) : 0;
    cores.setup.assign(allowed.begin(), allowed.end() - static_cast<long>(for_client));
    cores.client.assign(
        for_client ? allowed.end() - static_cast<long>(for_client) : allowed.begin(),
        allowed.end());
  }
  for (const auto* list : {&cores.setup, &cores.client}) {
    if (!std::includes(allowed.begin(), allowed.end(), list->begin(), list->end())) {
      std::fprintf(stderr, "relay_load: this program may not run on the cores %s (only on %s)\n",
                   cpu_list_text(*list).c_str(), cpu_list_text(allowed).c_str());
      return 2;
    }
  }
  // Every server started from this thread (PostgreSQL, relays, HAProxy) inherits it.
  if (!pin_to(cores.setup)) {
    std::fprintf(stderr, "relay_load: cannot run on the cores %s\n",
                 cpu_list_text(cores.setup).c_str());
    return 2;
  }

  std::mt19937_64 random(20261218);
  load.bodies.resize(static_cast<size_t>(load.decks));
  for (auto& deck : load.bodies) {
    for (int p = 0; p < load.pieces; ++p) {
      std::string body(load.bytes, '\0');
      for (char& c : body) c = static_cast<char>(random());
      deck.push_back(std::move(body));
    }
  }

  const bool haproxy = !ferrolt::test::find_on_path("haproxy").empty();
  // A server of its own, durable as a real one, when no database is named.
  std::unique_ptr<ferrolt::test::PgCluster> cluster;
  std::string no_postgres;
  if (pg.empty()) {
    if (const auto missing = ferrolt::test::PgCluster::missing()) {
      no_postgres = *missing;
    } else {
      ferrolt::test::PgCluster::Options options;
      options.durable = true;
      options.max_connections = 300;
      if (const char* settings = std::getenv("FERROLT_BENCH_PG_SETTINGS")) {
        std::istringstream words(settings);
        for (std::string word; words >> word;) options.settings.push_back(word);
      }
      cluster = std::make_unique<ferrolt::test::PgCluster>(options);
    }
  }
  // Both PostgreSQL set-ups hold about the same number of database
  // connections: one node all of them, three nodes a third each.
  const std::vector<Setup> setups{{"sqlite", 'Z', 1, false},
                                  {"pg", 'Y', 1, true, db_connections},
                                  {"pg3-haproxy", 'X', 3, true, (db_connections + 2) / 3}};
  bool sound = true;
  std::vector<const Setup*> chosen;
  for (const Setup& setup : setups) {
    if (!only.empty() && setup.name.rfind(only, 0) != 0) continue;
    if (setup.postgres && pg.empty() && !cluster) {
      std::fprintf(stderr, "relay_load: %s left out: %s\n", setup.name.c_str(),
                   no_postgres.c_str());
      continue;
    }
    if (setup.nodes > 1 && !haproxy) {
      std::fprintf(stderr, "relay_load: %s left out: haproxy is not installed\n",
                   setup.name.c_str());
      continue;
    }
    chosen.push_back(&setup);
  }
  std::map<std::string, std::vector<nlohmann::json>> results;
  for (int round = 0; round < rounds; ++round) {
    for (const Setup* setup : chosen) {
      ferrolt::test::TempDir sqlite_folder;
      const std::string db = !setup->postgres ? sqlite_folder / "relay.db"
                             : cluster        ? cluster->create_database()
                                              : pg;
      results[setup->name].push_back(run_setup(*setup, round, load, mode, cores, db, sound));
      std::printf("%s\n", results[setup->name].back().dump().c_str());
      std::fflush(stdout);
    }
  }
  // Each set-up's medians, and the goals: three nodes at least twice the PUT/s
  // of one SQLite node, and at most half its p99.
  const auto median_of = [&](const std::string& name,
                             const std::function<double(const nlohmann::json&)>& pick) {
    std::vector<double> values;
    for (const auto& result : results[name]) values.push_back(pick(result));
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double middle = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return std::round(middle * 100) / 100;
  };
  const auto median = [&](const std::string& name, const char* key) {
    return median_of(name,
                     [key](const nlohmann::json& result) { return result[key].get<double>(); });
  };
  nlohmann::json summary = nlohmann::json::object();
  summary["client"] = mode.fresh_connections ? "a fresh connection and full handshake per PUT"
                      : mode.runs == 1
                          ? "one connection per Deck"
                          : "one connection per sync run, " + std::to_string(mode.runs) +
                                " runs per Deck" + (mode.resume ? ", sessions resumed" : "");
  if (cluster) {
    // Settings added to the durable defaults, so that a figure says what it was measured on.
    summary["postgres_settings"] =
        std::getenv("FERROLT_BENCH_PG_SETTINGS") ? std::getenv("FERROLT_BENCH_PG_SETTINGS") : "";
  }
  summary["setup_cores"] = cpu_list_text(cores.setup);
  summary["client_cores"] = cpu_list_text(cores.client);
  for (const Setup* setup : chosen) {
    nlohmann::json cpu = nlohmann::json::object();
    for (const char* process : {"relay", "postgres", "haproxy", "client"}) {
      cpu[process] = median_of(setup->name, [process](const nlohmann::json& result) {
        return result["cpu_seconds"][process].get<double>();
      });
    }
    summary["medians"][setup->name] = {
        {"puts_per_second", median(setup->name, "puts_per_second")},
        {"p50_ms", median(setup->name, "p50_ms")},
        {"p99_ms", median(setup->name, "p99_ms")},
        {"seconds", median(setup->name, "seconds")},
        {"cpu_seconds", cpu},
        {"setup_cores_used", median(setup->name, "setup_cores_used")},
        {"client_cores_used", median(setup->name, "client_cores_used")}};
  }
  if (results.count("sqlite") && results.count("pg3-haproxy")) {
    const auto ratio = [&](const char* key) {
      return std::round(median("pg3-haproxy", key) / median("sqlite", key) * 100) / 100;
    };
    const double puts = ratio("puts_per_second");
    const double p99 = ratio("p99_ms");
    summary["three_nodes_vs_sqlite"] = {{"puts_per_second", puts},
                                        {"p99", p99},
                                        {"goal_puts_per_second_at_least_2x", puts >= 2},
                                        {"goal_p99_at_most_half", p99 <= 0.5}};
  }
  summary["rounds"] = rounds;
  std::printf("%s\n", summary.dump().c_str());
  return sound ? 0 : 1;
}
