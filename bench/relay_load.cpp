// The relay under load, in three set-ups one after another under the same
// load: one node on SQLite, one node on PostgreSQL, and three nodes on
// PostgreSQL behind HAProxy (TLS passed through). In each, many Decks are
// linked, then each puts its pieces into the inbox concurrently, each over a
// fresh TLS connection with a full handshake. Reports per set-up the PUT
// latency percentiles and throughput, the CPU seconds of the relay nodes,
// PostgreSQL, HAProxy and this client (and so the cores used), and checks
// that every accepted piece is stored exactly once with the bytes that were
// sent. "listen_overflows" counts the connections the machine dropped
// meanwhile at a full listening queue (each delays its client by a second).
// Loopback only; counts and sizes bounded.
//
//   relay_load [DECKS [PIECES [BYTES]]] [--pg URI] [--only sqlite|pg|pg3] [--rounds N]
//   (defaults 200, 10, 4096, 1)
//
// With several rounds the set-ups take turns, so that a machine shared with
// others weighs on each alike, and a last line gives each one's median.
//
// The PostgreSQL set-ups start a server of their own (PostgreSQL 15, fsync
// on) with a fresh database for each, or fill the database that --pg or the
// environment variable FERROLT_BENCH_PG names. Without PostgreSQL they are
// left out, and so is the three-node set-up without haproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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

// The timed PUTs' client: one TLS context with the test CA loaded once, and
// for each request a fresh TCP connection and a full handshake (no session
// resumption), so that the relay does the work any client costs it while
// this process, which shares the machine, spends little on each request.
class PutClient {
 public:
  PutClient() {
    SSL_CTX_load_verify_locations(ctx_.get(), (ferrolt::test::test_pki() + "/ca.pem").c_str(),
                                  nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
  }

  // PUT `path` with the bearer token and body to 127.0.0.1:port; the answer's
  // status, or -1 when there is none.
  int put(int port, const std::string& path, const std::string& token,
          const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
      if (SSL_connect(ssl) == 1) status = exchange(ssl, port, path, token, body);
      SSL_free(ssl);
    }
    ::close(fd);
    return status;
  }

 private:
  static int exchange(SSL* ssl, int port, const std::string& path, const std::string& token,
                      const std::string& body) {
    const std::string request =
        "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      const int wrote =
          SSL_write(ssl, request.data() + sent, static_cast<int>(request.size() - sent));
      if (wrote <= 0) return -1;
      sent += static_cast<size_t>(wrote);
    }
    // The status line and headers, then the body they announce.
    std::string answer;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (answer.size() < wanted) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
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
      }
    }
    if (answer.size() < wanted || answer.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return std::atoi(answer.c_str() + 9);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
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
};

// One set-up under the load: its JSON line; `sound` false when a piece was
// lost, stored twice or wrong.
nlohmann::json run_setup(const Setup& setup, int round, const Load& load, const std::string& db,
                         bool& sound) {
  ferrolt::test::TempDir folder;
  std::vector<std::unique_ptr<ferrolt::test::RelayNode>> nodes;
  std::vector<int> ports;
  for (int n = 0; n < setup.nodes; ++n) {
    nodes.push_back(std::make_unique<ferrolt::test::RelayNode>(
        db, folder / ("node-" + std::to_string(n) + ".log")));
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
        for (int i = t; i < load.decks; i += 8)
          devices[i] =
              ferrolt::test::link_test_device(url, lookup_of(setup.lookup_prefix, round, i));
      });
    }
    for (auto& linker : linkers) linker.join();
  }

  // CPU used from here to the end of the PUTs.
  const auto relay_cpu = [&] {
    double total = 0;
    for (const auto& node : nodes) total += ferrolt::test::cpu_seconds(node->pid());
    return total;
  };
  const double relay_before = relay_cpu();
  const double postgres_before = ferrolt::test::cpu_seconds_of("postgres");
  const double proxy_before = proxy ? ferrolt::test::cpu_seconds(proxy->pid()) : 0;
  const double client_before = process_cpu_seconds();
  const long overflows_before = listen_overflows();

  const PutClient client;
  const int port = proxy ? proxy->port() : ports.front();
  std::mutex mutex;
  std::vector<double> latencies_ms;
  int created = 0, other = 0;
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int d = 0; d < load.decks; ++d) {
      threads.emplace_back([&, d] {
        std::vector<double> mine;
        int mine_created = 0, mine_other = 0;
        for (int p = 0; p < load.pieces; ++p) {
          const auto before = Clock::now();
          const int status = client.put(port, "/v1/deck/inbox/" + std::to_string(p),
                                        devices[d].device_token, load.bodies[d][p]);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          (status == 201 ? mine_created : mine_other) += 1;
        }
        std::lock_guard lock(mutex);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
        created += mine_created;
        other += mine_other;
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double relay_seconds = relay_cpu() - relay_before;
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

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto percentile = [&](double q) {
    return latencies_ms[std::min(
        latencies_ms.size() - 1,
        static_cast<size_t>(q * static_cast<double>(latencies_ms.size())))];
  };
  // To `digits` decimals, the nearest double to that decimal.
  const auto rounded = [](double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
  };
  sound = sound && wrong == 0 && stored == created && created + other == load.decks * load.pieces;
  const double cpu = relay_seconds + postgres_seconds + proxy_seconds + client_seconds;
  return {{"setup", setup.name},
          {"round", round + 1},
          {"decks", load.decks},
          {"pieces_each", load.pieces},
          {"bytes_each", load.bytes},
          {"created", created},
          {"other_answers", other},
          {"stored", stored},
          {"wrong", wrong},
          {"seconds", rounded(seconds, 2)},
          {"puts_per_second", rounded(static_cast<double>(latencies_ms.size()) / seconds, 1)},
          {"p50_ms", rounded(percentile(0.50), 1)},
          {"p99_ms", rounded(percentile(0.99), 1)},
          {"max_ms", rounded(latencies_ms.back(), 1)},
          {"cpu_seconds",
           {{"relay", rounded(relay_seconds, 2)},
            {"postgres", rounded(postgres_seconds, 2)},
            {"haproxy", rounded(proxy_seconds, 2)},
            {"client", rounded(client_seconds, 2)}}},
          {"cores_used", rounded(cpu / seconds, 2)},
          {"listen_overflows", overflows}};
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  std::string pg;
  if (const char* from_env = std::getenv("FERROLT_BENCH_PG")) pg = from_env;
  std::string only;
  int rounds = 1;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--pg" || arg == "--only") && i + 1 < argc) {
      (arg == "--pg" ? pg : only) = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      numbers.push_back(arg);
    }
  }
  if (numbers.size() > 0) load.decks = std::atoi(numbers[0].c_str());
  if (numbers.size() > 1) load.pieces = std::atoi(numbers[1].c_str());
  if (numbers.size() > 2) load.bytes = std::strtoul(numbers[2].c_str(), nullptr, 10);
  if (numbers.size() > 3 || load.decks < 1 || load.decks > 2000 || load.pieces < 1 ||
      load.pieces > 100 || load.bytes > (1u << 20) || rounds < 1 || rounds > 20 ||
      !(only.empty() || only == "sqlite" || only == "pg" || only == "pg3")) {
    std::fprintf(stderr,
                 "usage: relay_load [DECKS<=2000 [PIECES<=100 [BYTES<=1MiB]]] [--pg URI] "
                 "[--only sqlite|pg|pg3] [--rounds N<=20]\n");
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
      cluster = std::make_unique<ferrolt::test::PgCluster>(options);
    }
  }
  const std::vector<Setup> setups{
      {"sqlite", 'Z', 1, false}, {"pg", 'Y', 1, true}, {"pg3-haproxy", 'X', 3, true}};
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
      results[setup->name].push_back(run_setup(*setup, round, load, db, sound));
      std::printf("%s\n", results[setup->name].back().dump().c_str());
      std::fflush(stdout);
    }
  }
  // Each set-up's medians, and the goals: three nodes at least twice the PUT/s
  // of one SQLite node, and at most half its p99.
  const auto median = [&](const std::string& name, const char* key) {
    std::vector<double> values;
    for (const auto& result : results[name]) values.push_back(result[key].get<double>());
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double middle = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return std::round(middle * 100) / 100;
  };
  nlohmann::json summary = nlohmann::json::object();
  for (const Setup* setup : chosen) {
    summary["medians"][setup->name] = {{"puts_per_second", median(setup->name, "puts_per_second")},
                                       {"p50_ms", median(setup->name, "p50_ms")},
                                       {"p99_ms", median(setup->name, "p99_ms")},
                                       {"cores_used", median(setup->name, "cores_used")}};
  }
  if (results.count("sqlite") && results.count("pg3-haproxy")) {
    const auto ratio = [&](const char* key) {
      return std::round(median("pg3-haproxy", key) / median("sqlite", key) * 100) / 100;
    };
    summary["three_nodes_vs_sqlite"] = {{"puts_per_second", ratio("puts_per_second")},
                                        {"p99", ratio("p99_ms")}};
  }
  summary["rounds"] = rounds;
  std::printf("%s\n", summary.dump().c_str());
  return sound ? 0 : 1;
}
