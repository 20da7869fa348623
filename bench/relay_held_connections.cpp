// The relay held by hostile clients without a token: half of them send their
// request head a byte at a time and never end it, half declare a 16 MiB body
// and keep sending it. Whenever the relay lets one go, another takes its
// place. Meanwhile a Deck puts pieces, one fresh TLS connection each, as it
// does when it syncs. Prints one JSON line: the PUT latencies on the quiet
// relay and under the hostile load, the relay's resident memory (peak, from
// /proc) and whether the goals hold (peak below 256 MiB; the p99 under load
// at most twice the quiet p99). Loopback only.
//
// Then the load of one IPv6 /64 on a relay with its per-address limits on,
// behind a trusted front proxy on 127.0.0.1: clients of one prefix, each
// connection from a fresh address of it named in a PROXY header, hold
// connections open, register link attempts and ask for their status as fast
// as they can, while the Deck puts its pieces again. Its goals: the PUT p99
// at most twice the quiet p99 of that relay, and no PUT refused.
//
// Then, on a relay of their own with production settings, one after another
// beside the same PUTs ("budgets"):
//  - "trickled_bodies": 8 bodies declaring 16 MiB with a minted token, each
//    sending a byte every 3 s;
//  - "declared_polls": 2,048 bodies declaring 64 KiB on POST /v1/deck/poll
//    without a token, 64 from each of 32 addresses (named by a PROXY
//    header), each sending a byte every 3 s;
//  - "slow_readers": 256 readers of one 16 MiB piece, each reading 1 KiB a
//    second through a small receive buffer.
// Each load's goals: the PUT p99 at most twice the quiet p99, no PUT
// refused, the relay below 256 MiB resident, and SETTLE_SECONDS after the
// load within 64 MiB of its quiet figure.
//   relay_held_connections [HOSTILE [PUTS [SETTLE_SECONDS [LOAD]]]]   (defaults 1000, 200, 60, all)
// LOAD runs one part alone: "held", "one_prefix", or one of the budget
// loads by its name (still after the budget relay's quiet figures).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "held_connection.h"
#include "relay_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// One TLS connection that says a little and then holds on.
class Hostile {
 public:
  Hostile(SSL_CTX* ctx, int port, const std::string& first_bytes) {
    fd_ = ferrolt::test::connect_loopback(port, std::chrono::seconds(10));
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // SSL_get_error reads the thread's error queue: start it empty.
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    alive_ = send(first_bytes);
  }
  ~Hostile() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Hostile(const Hostile&) = delete;
  Hostile& operator=(const Hostile&) = delete;

  bool alive() const { return alive_; }

  // Sends what fits without waiting; false once the relay has closed.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ERR_clear_error();
      const int wrote = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (wrote <= 0) return SSL_get_error(ssl_, wrote) == SSL_ERROR_WANT_WRITE;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // Drops what the relay sent; false once it has closed.
  bool still_open() {
    char buffer[4096];
    while (true) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got > 0) continue;
      return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
    }
  }

  void keep_going(const std::string& trickle) { alive_ = alive_ && still_open() && send(trickle); }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool alive_ = false;
};

long rss_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

struct Puts {
  std::vector<double> ms;
  int failed = 0;
};

Puts put_pieces(const std::string& url, const ferrolt::test::LinkedDevice& device, int count,
                long long first_seq) {
  Puts puts;
  const std::string body(4096, 'p');
  for (int i = 0; i < count; ++i) {
    const auto before = Clock::now();
    const auto answer =
        ferrolt::test::https_request(url, "PUT", "/v1/deck/inbox/" + std::to_string(first_seq + i),
                                     {{"Authorization", "Bearer " + device.device_token}}, body);
    puts.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (answer.status != 201) ++puts.failed;
  }
  return puts;
}

nlohmann::json summary(const Puts& puts) {
  return {{"puts", puts.ms.size()},
          {"failed", puts.failed},
          {"p50_ms", percentile(puts.ms, 0.50)},
          {"p99_ms", percentile(puts.ms, 0.99)},
          {"max_ms", percentile(puts.ms, 1.0)}};
}

// ---- The load of one IPv6 /64 ----------------------------------------------

// A PROXY header (version 2, TCP over IPv6) naming 2001:db8:7::/64 with
// `host` in its low 64 bits as the client.
std::string proxy_v2_in_prefix(uint64_t host) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += '\x21';  // version 2, PROXY
  header += '\x21';  // TCP over IPv6
  header += std::string("\x00\x24", 2);
  std::string source("\x20\x01\x0d\xb8\x00\x07\x00\x00", 8);
  for (int shift = 56; shift >= 0; shift -= 8) source += static_cast<char>(host >> shift);
  std::string destination(16, '\0');
  destination[15] = '\x01';
  return header + source + destination + std::string("\x9c\x40\x01\xbb", 4);
}

struct PrefixCounts {
  std::atomic<long> connections{0};
  std::atomic<long> refused_connections{0};
  std::atomic<long> accepted{0};      // 2xx, 4xx other than 429: the request was served
  std::atomic<long> rate_limited{0};  // 429
  std::atomic<long> other{0};         // 503 or no answer
};

// One client of the prefix: a fresh address per connection. Every third
// connection is held open (up to `hold` of them), the others ask once.
void prefix_client(int port, int index, int hold, const std::atomic<bool>& done,
                   PrefixCounts& counts) {
  std::vector<std::unique_ptr<ferrolt::test::HeldConnection>> held;
  uint64_t host = static_cast<uint64_t>(index) << 32;
  for (long round = 0; !done; ++round) {
    ferrolt::test::HeldOptions options;
    options.before_tls = proxy_v2_in_prefix(++host);
    auto connection = std::make_unique<ferrolt::test::HeldConnection>(port, options);
    ++counts.connections;
    if (!connection->connected()) {
      ++counts.refused_connections;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (round % 3 == 0 && static_cast<int>(held.size()) < hold) {
      held.push_back(std::move(connection));
      continue;
    }
    const std::string request =
        round % 3 == 1
            ? "POST /v1/deck/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: 72\r\n\r\n"
              "{\"lookup\":\"ABCDEF\",\"poll\":\"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP\"}"
            : "GET /v1/deck/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!connection->send(request)) {
      ++counts.other;
      continue;
    }
    const std::string answer = connection->answer(std::chrono::seconds(10));
    const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
    if (status == 429) {
      ++counts.rate_limited;
    } else if (status >= 200 && status < 500) {
      ++counts.accepted;
    } else {
      ++counts.other;
    }
  }
}

// Runs the load beside the Deck's PUTs and answers its figures.
nlohmann::json one_prefix_load(int puts) {
  constexpr int kClients = 8;
  constexpr int kHeldPerClient = 50;
  ferrolt::test::RelayOptions options;
  options.test_control = false;
  options.limit_args = {};  // the relay's own defaults
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  ferrolt::test::RelayProcess relay(options);
  const std::string url = relay.url();
  const auto device = ferrolt::test::link_test_device(url);
  put_pieces(url, device, 20, 1000000);
  const Puts quiet = put_pieces(url, device, puts, 0);

  PrefixCounts counts;
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { prefix_client(relay.port(), i + 1, kHeldPerClient, done, counts); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Puts loaded = put_pieces(url, device, puts, 2000000);
  done = true;
  for (auto& client : clients) client.join();

  const double quiet_p99 = percentile(quiet.ms, 0.99);
  const double loaded_p99 = percentile(loaded.ms, 0.99);
  return {{"prefix_clients", kClients},
          {"prefix_connections", counts.connections.load()},
          {"prefix_connections_refused", counts.refused_connections.load()},
          {"prefix_requests_served", counts.accepted.load()},
          {"prefix_requests_rate_limited", counts.rate_limited.load()},
          {"prefix_requests_otherwise", counts.other.load()},
          {"quiet", summary(quiet)},
          {"under_load", summary(loaded)},
          {"peak_rss_mib", static_cast<double>(rss_kib(relay.pid(), "VmHWM:")) / 1024},
          {"goal_p99_within_twice_quiet", loaded.failed == 0 && loaded_p99 <= 2 * quiet_p99}};
}

// Hostile connections kept up by threads of their own until stopped: each
// is opened by `open` and kept by `keep` every `every`; one that `keep`
// finds let go (false) is replaced by a new one.
class HeldLoad {
 public:
  using Open = std::function<std::unique_ptr<ferrolt::test::HeldConnection>(int index)>;
  using Keep = std::function<bool(ferrolt::test::HeldConnection&)>;

  HeldLoad(int count, std::chrono::milliseconds every, Open open, Keep keep) {
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, t, count, every, open, keep] {
        std::vector<std::unique_ptr<ferrolt::test::HeldConnection>> mine;
        for (int i = t; i < count; i += kThreads) mine.emplace_back();
        while (!done_) {
          int alive = 0;
          for (std::size_t i = 0; i < mine.size() && !done_; ++i) {
            if (mine[i] && !keep(*mine[i])) {
              mine[i].reset();
              ++replaced_;
            }
            if (!mine[i]) mine[i] = open(static_cast<int>(i) * kThreads + t);
            alive += mine[i] ? 1 : 0;
          }
          held_[t] = alive;
          for (auto slept = std::chrono::milliseconds(0); slept < every && !done_;
               slept += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
      });
    }
  }
  ~HeldLoad() { stop(); }
  void stop() {
    done_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int held() const {
    int sum = 0;
    for (const auto& count : held_) sum += count.load();
    return sum;
  }
  long replaced() const { return replaced_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> held_[8] = {};
  std::atomic<long> replaced_{0};
  std::vector<std::thread> threads_;
};

// The relay's resident memory sampled until stopped; its highest figure.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            peak_ = std::max(peak_.load(), ferrolt::test::resident_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  ~RssPeak() { stop(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct Quiet {
  double p99_ms = 0;
  long rss_kib = 0;
};

// Runs the PUTs beside `load` once it holds most of its `count`
// connections, then lets `settle` pass after it and reads the relay's
// memory again.
nlohmann::json beside_puts(ferrolt::test::RelayProcess& relay,
                           const ferrolt::test::LinkedDevice& device, HeldLoad& load, int count,
                           int puts, long long first_seq, const Quiet& quiet,
                           std::chrono::seconds settle) {
  for (int i = 0; i < 600 && load.held() < count * 9 / 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RssPeak peak(relay.pid());
  const int held_before = load.held();
  const Puts loaded = put_pieces(relay.url(), device, puts, first_seq);
  const int held_after = load.held();
  load.stop();
  const long peak_kib = peak.stop();
  std::this_thread::sleep_for(settle);
  const long after_kib = ferrolt::test::resident_kib(relay.pid());
  const double loaded_p99 = percentile(loaded.ms, 0.99);
  return {
      {"hostile_connections", count},
      {"held_when_puts_began", held_before},
      {"held_when_puts_ended", held_after},
      {"hostile_replaced", load.replaced()},
      {"under_load", summary(loaded)},
      {"peak_rss_mib", static_cast<double>(peak_kib) / 1024},
      {"rss_after_settle_mib", static_cast<double>(after_kib) / 1024},
      {"goal_peak_rss_below_256_mib", peak_kib > 0 && peak_kib < 256 * 1024},
      {"goal_p99_within_twice_quiet", loaded.failed == 0 && loaded_p99 <= 2 * quiet.p99_ms},
      {"goal_rss_back_within_64_mib", after_kib > 0 && after_kib - quiet.rss_kib < 64 * 1024},
  };
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\n";
}

std::string proxy_v1(int address) {
  return "PROXY TCP4 198.51.100." + std::to_string(address) + " 127.0.0.1 40000 443\r\n";
}

// 8 bodies declaring 16 MiB with a token minted for the purpose, a byte
// every 3 s.
nlohmann::json trickled_bodies(ferrolt::test::RelayProcess& relay,
                               const ferrolt::test::LinkedDevice& device, int puts,
                               long long first_seq, const Quiet& quiet,
                               std::chrono::seconds settle) {
  const ferrolt::test::LinkedDevice minted = ferrolt::test::link_test_device(relay.url());
  const std::string head = "PUT /v1/deck/inbox/7 HTTP/1.1\r\nHost: x\r\n" +
                           bearer(minted.device_token) + "Content-Length: 16777216\r\n\r\nx";
  constexpr int kCount = 8;
  HeldLoad load(
      kCount, std::chrono::seconds(3),
      [&](int) {
        auto connection = std::make_unique<ferrolt::test::HeldConnection>(relay.port());
        if (!connection->connected() || !connection->send(head)) connection.reset();
        return connection;
      },
      [](ferrolt::test::HeldConnection& connection) {
        return connection.held() && connection.send("x");
      });
  return beside_puts(relay, device, load, kCount, puts, first_seq, quiet, settle);
}

// 2,048 bodies declaring 64 KiB on POST /v1/deck/poll without a token, 64
// from each of 32 addresses, a byte every 3 s.
nlohmann::json declared_polls(ferrolt::test::RelayProcess& relay,
                              const ferrolt::test::LinkedDevice& device, int puts,
                              long long first_seq, const Quiet& quiet,
                              std::chrono::seconds settle) {
  const std::string head =
      "POST /v1/deck/poll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 65536\r\n\r\n{";
  constexpr int kCount = 2048;
  HeldLoad load(
      kCount, std::chrono::seconds(3),
      [&](int index) {
        ferrolt::test::HeldOptions options;
        options.before_tls = proxy_v1(1 + index % 32);
        auto connection = std::make_unique<ferrolt::test::HeldConnection>(relay.port(), options);
        if (!connection->connected() || !connection->send(head)) connection.reset();
        return connection;
      },
      [](ferrolt::test::HeldConnection& connection) {
        return connection.held() && connection.send(" ");
      });
  return beside_puts(relay, device, load, kCount, puts, first_seq, quiet, settle);
}

// 256 readers of one 16 MiB piece, each reading 1 KiB a second through a
// receive buffer of 4 KiB.
nlohmann::json slow_readers(ferrolt::test::RelayProcess& relay,
                            const ferrolt::test::LinkedDevice& device, int puts,
                            long long first_seq, const Quiet& quiet, std::chrono::seconds settle) {
  const ferrolt::test::LinkedDevice owner = ferrolt::test::link_test_device(relay.url());
  const std::string piece(16 * 1024 * 1024, 'r');
  const auto stored =
      ferrolt::test::https_request(relay.url(), "PUT", "/v1/deck/inbox/1",
                                   {{"Authorization", "Bearer " + owner.device_token}}, piece);
  if (stored.status != 201) return {{"error", "the piece was not stored: " + stored.body}};
  const std::string get =
      "GET /v1/pc/pieces/1 HTTP/1.1\r\nHost: x\r\n" + bearer(owner.pc_token) + "\r\n";
  constexpr int kCount = 256;
  HeldLoad load(
      kCount, std::chrono::seconds(1),
      [&](int) {
        ferrolt::test::HeldOptions options;
        options.receive_buffer = 4096;
        auto connection = std::make_unique<ferrolt::test::HeldConnection>(relay.port(), options);
        if (!connection->connected() || !connection->send(get)) connection.reset();
        return connection;
      },
      [](ferrolt::test::HeldConnection& connection) { return connection.read_some(1024); });
  return beside_puts(relay, device, load, kCount, puts, first_seq, quiet, settle);
}

// The loads of bodies and answers, one after another beside the Deck's
// PUTs, on a relay of their own with production settings behind a trusted
// proxy on 127.0.0.1 (so that a PROXY header can name the hostile clients'
// addresses).
nlohmann::json budget_loads(int puts, std::chrono::seconds settle, const std::string& only) {
  ferrolt::test::RelayOptions options;
  options.test_control = false;
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  ferrolt::test::RelayProcess relay(options);
  const auto device = ferrolt::test::link_test_device(relay.url());
  put_pieces(relay.url(), device, 20, 1000000);
  const Puts quiet = put_pieces(relay.url(), device, puts, 0);
  const Quiet figures{percentile(quiet.ms, 0.99), ferrolt::test::resident_kib(relay.pid())};
  nlohmann::json loads = {{"quiet", summary(quiet)},
                          {"quiet_rss_mib", static_cast<double>(figures.rss_kib) / 1024}};
  const auto wanted = [&](const char* name) { return only == "all" || only == name; };
  if (wanted("trickled_bodies")) {
    loads["trickled_bodies"] = trickled_bodies(relay, device, puts, 3000000, figures, settle);
  }
  if (wanted("declared_polls")) {
    loads["declared_polls"] = declared_polls(relay, device, puts, 4000000, figures, settle);
  }
  if (wanted("slow_readers")) {
    loads["slow_readers"] = slow_readers(relay, device, puts, 5000000, figures, settle);
  }
  loads["peak_rss_mib"] = static_cast<double>(rss_kib(relay.pid(), "VmHWM:")) / 1024;
  return loads;
}

// The hostile connections without a token beside the Deck's PUTs.
nlohmann::json held_connections(int hostile, int puts) {
  ferrolt::test::RelayProcess relay(false);
  const std::string url = relay.url();
  const auto device = ferrolt::test::link_test_device(url);

  // Warm up, then the quiet figures.
  put_pieces(url, device, 20, 1000000);
  const Puts quiet = put_pieces(url, device, puts, 0);
  const long quiet_rss = rss_kib(relay.pid(), "VmRSS:");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const std::string slow_head = "PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const std::string body_head =
      "PUT /v1/deck/inbox/1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 16777216\r\n\r\n" +
      std::string(64 * 1024, 'b');
  std::atomic<bool> done{false};
  constexpr int kAttackers = 8;
  std::atomic<int> open_of[kAttackers] = {};
  auto held = [&] {
    int sum = 0;
    for (const auto& open : open_of) sum += open.load();
    return sum;
  };
  std::atomic<long> replaced{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < kAttackers; ++t) {
    attackers.emplace_back([&, t] {
      std::vector<std::unique_ptr<Hostile>> mine;
      for (int i = t; i < hostile; i += kAttackers) mine.emplace_back();
      while (!done) {
        int open = 0;
        for (std::size_t i = 0; i < mine.size() && !done; ++i) {
          const bool slow = (i + static_cast<std::size_t>(t)) % 2 == 0;
          if (mine[i] && mine[i]->alive()) {
            mine[i]->keep_going(slow ? "a" : std::string(512, 'b'));
          }
          if (!mine[i] || !mine[i]->alive()) {
            if (mine[i]) ++replaced;
            mine[i] =
                std::make_unique<Hostile>(ctx.get(), relay.port(), slow ? slow_head : body_head);
          }
          open += mine[i]->alive() ? 1 : 0;
        }
        open_of[t] = open;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  // Wait until the hostile connections are all up.
  for (int i = 0; i < 600 && held() < hostile * 9 / 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int held_before = held();
  const Puts loaded = put_pieces(url, device, puts, 2000000);
  const int held_after = held();
  const long loaded_rss = rss_kib(relay.pid(), "VmRSS:");
  const long peak_rss = rss_kib(relay.pid(), "VmHWM:");
  done = true;
  for (auto& attacker : attackers) attacker.join();

  const double quiet_p99 = percentile(quiet.ms, 0.99);
  const double loaded_p99 = percentile(loaded.ms, 0.99);
  return {
      {"hostile_connections", hostile},
      {"held_when_puts_began", held_before},
      {"held_when_puts_ended", held_after},
      {"hostile_replaced", replaced.load()},
      {"quiet", summary(quiet)},
      {"quiet_rss_mib", static_cast<double>(quiet_rss) / 1024},
      {"under_load", summary(loaded)},
      {"under_load_rss_mib", static_cast<double>(loaded_rss) / 1024},
      {"peak_rss_mib", static_cast<double>(peak_rss) / 1024},
      {"goal_peak_rss_below_256_mib", peak_rss >= 0 && peak_rss < 256 * 1024},
      {"goal_p99_within_twice_quiet", loaded.failed == 0 && loaded_p99 <= 2 * quiet_p99},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int hostile = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int puts = argc > 2 ? std::atoi(argv[2]) : 200;
  const int settle = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::string only = argc > 4 ? argv[4] : "all";
  const std::vector<std::string> loads = {
      "all", "held", "one_prefix", "trickled_bodies", "declared_polls", "slow_readers"};
  if (hostile < 0 || hostile > 10000 || puts < 10 || puts > 100000 || settle < 0 || settle > 3600 ||
      std::find(loads.begin(), loads.end(), only) == loads.end()) {
    std::fprintf(stderr,
                 "usage: relay_held_connections [HOSTILE<=10000 [PUTS>=10 [SETTLE_SECONDS "
                 "[all|held|one_prefix|trickled_bodies|declared_polls|slow_readers]]]]\n");
    return 2;
  }
  nlohmann::json result = nlohmann::json::object();
  if (only == "all" || only == "held") result = held_connections(hostile, puts);
  if (only == "all" || only == "one_prefix") result["one_prefix"] = one_prefix_load(puts);
  if (only != "held" && only != "one_prefix") {
    result["budgets"] = budget_loads(puts, std::chrono::seconds(settle), only);
  }
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
