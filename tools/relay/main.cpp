// ferrolt-relay: the relay as a program. Its command line, the signals
// (SIGTERM and SIGINT stop it within its grace time, SIGHUP has the
// certificate read again on a thread of its own) and the admin port, fed by
// a background probe of the store. Built twice: ferrolt-relay, and ferrolt-relay-testnet, which
// alone takes --test-control (FERROLT_RELAY_TESTNET).
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/admin.h"
#include "core/core.h"
#include "limits/limits.h"
#include "relay_server.h"
#include "store/store.h"
#ifdef FERROLT_RELAY_TESTNET
#include "test_control/test_control.h"
#endif

namespace {

using ferrolt::relay::RelayOptions;

#ifdef FERROLT_RELAY_TESTNET
constexpr bool kTestControlAllowed = true;
#else
constexpr bool kTestControlAllowed = false;
#endif

constexpr const char* kUsage =
    "usage: ferrolt-relay --listen ADDR:PORT --cert FILE --key FILE --db FILE|postgresql://URI\n"
    "         [--db-pool N] [--admin-listen ADDR:PORT] [--trusted-proxy ADDR[/BITS]]...\n"
    "         [--link-rate N] [--request-rate N] [--request-burst N]\n"
    "         [--max-connections-per-address N] [--ipv6-prefix BITS]\n"
    "         [--max-waiting-bytes N] [--max-waiting-pieces N]\n"
    "         [--max-pending-links N] [--max-pending-links-per-address N]\n"
    "         [--purge-attempts-after T] [--purge-acknowledged-after T]\n"
    "         [--purge-devices-after T] [--purge-interval T]\n"
    "         [--health-interval T] [--stop-grace T]\n"
    "         [--min-body-rate N] [--min-answer-rate N] [--rate-grace T] [--rate-window T]\n"
    "         [--answer-deadline T]   (N: bytes per second; T: a number and s, m, h or d)\n";
constexpr const char* kTestUsage = "         [--test-control]\n";

// Rows deleted per purge call: small, so that requests never wait long.
constexpr int64_t kPurgeBatch = 500;

struct Endpoint {
  std::string host;  // without brackets
  int port = 0;
  std::string shown;  // as given, without the port, for the "listening" lines
};

struct Arguments {
  RelayOptions relay;
  Endpoint listen;
  std::optional<Endpoint> admin;
  std::string db;
  ferrolt::relay::OperationsSettings operations;
  ferrolt::relay::StoreOptions store;
  // Purging, in milliseconds: what is older than these goes, a small batch at a time.
  int64_t purge_attempts_after = 3600 * 1000;  // an attempt lives 10 minutes
  int64_t purge_acknowledged_after = int64_t{30} * 86400 * 1000;
  int64_t purge_devices_after = int64_t{365} * 86400 * 1000;
  int64_t purge_interval = 300 * 1000;
  // The admin port's probe of the store, and how long a stop may take.
  int64_t health_interval = 1000;
  int64_t stop_grace = 20 * 1000;  // below the unit's TimeoutStopSec
};

// "90s", "10m", "1h", "30d": milliseconds; at least one second, at most 100 years.
std::optional<int64_t> parse_duration(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1000;
      break;
    case 'm':
      unit = 60 * 1000;
      break;
    case 'h':
      unit = 3600 * 1000;
      break;
    case 'd':
      unit = 86400 * 1000;
      break;
    default:
      return std::nullopt;
  }
  const std::string digits = text.substr(0, text.size() - 1);
  const std::optional<int64_t> count = ferrolt::relay::parse_sequence(digits);
  if (!count || digits[0] == '-' || *count < 1 || *count > int64_t{36500} * 86400 * 1000 / unit) {
    return std::nullopt;
  }
  return *count * unit;
}

// "127.0.0.1:8443", "[::1]:0", "0.0.0.0:443".
std::optional<Endpoint> parse_endpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<int64_t> port = ferrolt::relay::parse_sequence(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535 || text[colon + 1] == '-') return std::nullopt;
  return Endpoint{host, static_cast<int>(*port), text.substr(0, colon)};
}

// A count for a limit flag: 0 (no limit) up to 2^53.
std::optional<int64_t> parse_count(const std::string& text) {
  const std::optional<int64_t> value = ferrolt::relay::parse_sequence(text);
  if (!value || *value < 0 || *value > (int64_t{1} << 53) || text[0] == '-') return std::nullopt;
  return value;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  ferrolt::relay::LimitSettings& limits = args.operations.limits;
  bool has_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--test-control") {
      // Only the test build has test control; the service refuses it as wrong usage.
#ifdef FERROLT_RELAY_TESTNET
      args.relay.make_hook = ferrolt::relay::make_test_control_hook;
      continue;
#else
      return std::nullopt;
#endif
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    auto count = [&](int64_t& into) {
      const std::optional<int64_t> parsed = parse_count(value);
      if (parsed) into = *parsed;
      return parsed.has_value();
    };
    if (flag == "--listen") {
      const std::optional<Endpoint> endpoint = parse_endpoint(value);
      if (!endpoint) return std::nullopt;
      args.listen = *endpoint;
      has_listen = true;
    } else if (flag == "--admin-listen") {
      args.admin = parse_endpoint(value);
      if (!args.admin) return std::nullopt;
    } else if (flag == "--cert") {
      args.relay.cert_file = value;
    } else if (flag == "--key") {
      args.relay.key_file = value;
    } else if (flag == "--db") {
      args.db = value;
    } else if (flag == "--trusted-proxy") {
      const std::optional<ferrolt::relay::Cidr> block = ferrolt::relay::Cidr::parse(value);
      if (!block) return std::nullopt;
      args.operations.trusted_proxies.add(*block);
    } else if (flag == "--link-rate") {
      if (!count(limits.link_rate)) return std::nullopt;
    } else if (flag == "--request-rate") {
      if (!count(limits.request_rate)) return std::nullopt;
    } else if (flag == "--request-burst") {
      if (!count(limits.request_burst)) return std::nullopt;
    } else if (flag == "--max-connections-per-address") {
      if (!count(limits.max_connections_per_address)) return std::nullopt;
    } else if (flag == "--max-waiting-bytes") {
      if (!count(limits.max_waiting_bytes) || limits.max_waiting_bytes == 0) return std::nullopt;
    } else if (flag == "--max-waiting-pieces") {
      if (!count(limits.max_waiting_pieces) || limits.max_waiting_pieces == 0) return std::nullopt;
    } else if (flag == "--max-pending-links") {
      if (!count(limits.max_pending_links)) return std::nullopt;
    } else if (flag == "--max-pending-links-per-address") {
      if (!count(limits.max_pending_links_per_address)) return std::nullopt;
    } else if (flag == "--ipv6-prefix") {
      int64_t bits = 0;
      if (!count(bits) || bits < 1 || bits > 128) return std::nullopt;
      limits.ipv6_prefix = static_cast<int>(bits);
    } else if (flag == "--health-interval" || flag == "--stop-grace") {
      const std::optional<int64_t> duration = parse_duration(value);
      if (!duration || *duration > int64_t{3600} * 1000) return std::nullopt;
      (flag == "--health-interval" ? args.health_interval : args.stop_grace) = *duration;
    } else if (flag == "--min-body-rate") {
      if (!count(args.relay.transfer.min_body_rate)) return std::nullopt;
    } else if (flag == "--min-answer-rate") {
      if (!count(args.relay.transfer.min_answer_rate)) return std::nullopt;
    } else if (flag == "--rate-grace" || flag == "--rate-window" || flag == "--answer-deadline") {
      const std::optional<int64_t> duration = parse_duration(value);
      if (!duration) return std::nullopt;
      ferrolt::relay::TransferSettings& transfer = args.relay.transfer;
      (flag == "--rate-grace"    ? transfer.rate_grace
       : flag == "--rate-window" ? transfer.rate_window
                                 : transfer.answer_deadline) = std::chrono::milliseconds(*duration);
    } else if (flag == "--db-pool") {
      const std::optional<int64_t> size = ferrolt::relay::parse_sequence(value);
      if (!size || *size < 1 || *size > 1000) return std::nullopt;
      args.store.pool_size = static_cast<int>(*size);
    } else if (flag == "--purge-attempts-after" || flag == "--purge-acknowledged-after" ||
               flag == "--purge-devices-after" || flag == "--purge-interval") {
      const std::optional<int64_t> duration = parse_duration(value);
      if (!duration) return std::nullopt;
      if (flag == "--purge-attempts-after") {
        // Never before an attempt's 10 minutes are over.
        if (*duration < 600 * 1000) return std::nullopt;
        args.purge_attempts_after = *duration;
      } else if (flag == "--purge-acknowledged-after") {
        args.purge_acknowledged_after = *duration;
      } else if (flag == "--purge-devices-after") {
        args.purge_devices_after = *duration;
      } else {
        args.purge_interval = *duration;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!has_listen || args.relay.cert_file.empty() || args.relay.key_file.empty() ||
      args.db.empty()) {
    return std::nullopt;
  }
  // On PostgreSQL each store call holds one pooled connection: as many
  // workers as connections, so that a larger pool is used in full and no
  // worker waits for a connection. One SQLite connection serves every call
  // in turn behind the default workers.
  if (ferrolt::relay::is_postgresql_uri(args.db)) {
    args.relay.store_workers = static_cast<std::size_t>(args.store.pool_size);
  }
  args.relay.host = args.listen.host;
  args.relay.port = args.listen.port;
  return args;
}

std::string json_message(const std::string& message) {
  return nlohmann::json{{"message", message}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> args = parse_arguments(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    if (kTestControlAllowed) std::fputs(kTestUsage, stderr);
    return 2;
  }
  // The database holds token digests and pieces: for this user only.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (a 500 answer), not the relay end.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP are taken by one thread with sigwait, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Each connection holds a descriptor: take every one the system allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto certificates =
      ferrolt::relay::CertificateReloader::open(args->relay.cert_file, args->relay.key_file);
  if (!certificates) {
    std::fprintf(stderr, "ferrolt-relay: %s\n", certificates.error().c_str());
    return 1;
  }
  auto store = ferrolt::relay::open_store(args->db, args->store);
  if (!store) {
    std::fprintf(stderr, "ferrolt-relay: %s\n", store.error().c_str());
    return 1;
  }
  ferrolt::relay::Store& shared_store = *store.value();
  // The link rate's count shared by every node on the database.
  ferrolt::relay::Operations operations(
      std::move(args->operations),
      [&shared_store](const std::string& key, int64_t window_start_ms,
                      int64_t now_ms) -> ferrolt::Result<int64_t> {
        return shared_store.count_attempt(key, window_start_ms, now_ms);
      });
  ferrolt::relay::MetricsObserver observer(operations.metrics());
  args->relay.certificates = certificates->get();
  args->relay.operations = &operations;
  args->relay.observer = &observer;
  auto relay = ferrolt::relay::RelayServer::create(args->relay, std::move(store.value()));
  if (!relay) {
    std::fprintf(stderr, "ferrolt-relay: %s\n", relay.error().c_str());
    return 1;
  }
  ferrolt::relay::RelayServer& server = **relay;
  const auto port = server.bind();
  if (!port) {
    std::fprintf(stderr, "ferrolt-relay: %s\n", port.error().c_str());
    return 1;
  }

  std::unique_ptr<ferrolt::relay::HealthProbe> probe;
  std::unique_ptr<ferrolt::relay::AdminServer> admin;
  if (args->admin) {
    // The admin thread only reads what the probe found: it never waits on the database.
    const std::chrono::milliseconds interval(args->health_interval);
    probe = std::make_unique<ferrolt::relay::HealthProbe>(
        [&shared_store, &operations] {
          ferrolt::relay::StoreReading reading;
          if (!shared_store.ping()) {
            reading.problem = "The relay cannot reach its storage.";
            return reading;
          }
          reading.reachable = true;
          if (const auto totals = shared_store.waiting_totals(); totals) {
            reading.pieces = totals->pieces;
            reading.bytes = totals->bytes;
          } else {
            operations.metrics().count_store_error();
          }
          return reading;
        },
        interval, 2 * interval + std::chrono::seconds(2));
    auto started = ferrolt::relay::AdminServer::start(
        args->admin->host, args->admin->port,
        [&](std::string_view path) -> ferrolt::relay::AdminAnswer {
          const ferrolt::relay::StoreReading state = probe->state();
          if (path == "/healthz") {
            if (!state.reachable) return {503, "application/json", json_message(state.problem)};
            return {200, "application/json", R"({"ok":true})"};
          }
          return {200, "text/plain; version=0.0.4; charset=utf-8",
                  operations.metrics().render(state.pieces, state.bytes)};
        });
    if (!started) {
      std::fprintf(stderr, "ferrolt-relay: %s\n", started.error().c_str());
      return 1;
    }
    admin = std::move(started.value());
  }

  using ferrolt::relay::Purged;
  auto counted = [&operations](Purged what) {
    return [&operations, what](int64_t n) { operations.metrics().count_purged(what, n); };
  };
  std::vector<ferrolt::relay::PurgeTask> purges;
  purges.push_back({"expired link attempts",
                    [&, after = args->purge_attempts_after](int64_t now, int64_t batch) {
                      return ferrolt::Result<int64_t>(
                          shared_store.purge_attempts(now - after, batch));
                    },
                    counted(Purged::LinkAttempts)});
  purges.push_back({"link rate counts",
                    [&](int64_t now, int64_t batch) {
                      // Windows before the current minute count for nothing.
                      return ferrolt::Result<int64_t>(
                          shared_store.purge_counts(now - now % 60000, batch));
                    },
                    {}});
  purges.push_back({"acknowledged pieces",
                    [&, after = args->purge_acknowledged_after](int64_t now, int64_t batch) {
                      return ferrolt::Result<int64_t>(
                          shared_store.purge_acknowledged(now - after, batch));
                    },
                    counted(Purged::AcknowledgedPieces)});
  purges.push_back({"devices not seen",
                    [&, after = args->purge_devices_after](int64_t now, int64_t batch) {
                      return ferrolt::Result<int64_t>(
                          shared_store.purge_devices(now - after, batch));
                    },
                    counted(Purged::Devices)});
  ferrolt::relay::Purger purger(std::move(purges), std::chrono::milliseconds(args->purge_interval),
                                kPurgeBatch, [] { return ferrolt::relay::store_clock_ms(); });
  purger.start();

  // A renewal: the new pair serves new connections; a bad one is refused.
  ferrolt::relay::ReloadThread reloads([&] {
    const ferrolt::Status reloaded = (*certificates)->reload();
    operations.metrics().count_reload(reloaded.ok());
    const std::string line =
        reloaded ? "certificate reloaded: " + (*certificates)->describe() + "\n"
                 : "certificate reload refused, the current one stays: " + reloaded.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  // Set once the signal thread is done with the server (it may still be in
  // server.stop() when serving has ended), and once everything is shut
  // down; until then the grace time runs.
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_requested = false;
  bool shut_down = false;
  std::thread signal_thread([&] {
    while (true) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal != SIGHUP) break;
      reloads.request();
    }
    server.stop();
    std::unique_lock lock(stop_mutex);
    stop_requested = true;
    stop_changed.notify_all();
    if (!stop_changed.wait_for(lock, std::chrono::milliseconds(args->stop_grace),
                               [&] { return shut_down; })) {
      // Requests held up past the grace time (the database hangs): end anyway.
      std::fprintf(stderr,
                   "ferrolt-relay: still stopping after the grace time of %lld s; ending now\n",
                   static_cast<long long>(args->stop_grace / 1000));
      std::_Exit(1);
    }
  });
  std::printf("listening %s:%d\n", args->listen.shown.c_str(), *port);
  if (admin) std::printf("admin listening %s:%d\n", args->admin->shown.c_str(), admin->port());
  std::fflush(stdout);
  const bool served = server.serve();
  // When serving ended on its own, wake the signal thread so that the grace time runs too.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  {
    // The server stays until the signal thread's call into it has returned.
    std::unique_lock lock(stop_mutex);
    stop_changed.wait(lock, [&] { return stop_requested; });
  }
  reloads.stop();
  if (admin) admin->stop();
  purger.stop();
  // A probe stuck in a hung database keeps the store in use: it is not closed under it.
  const bool store_free = !probe || probe->stop(std::chrono::seconds(1));
  if (store_free) relay->reset();
  {
    std::lock_guard lock(stop_mutex);
    shut_down = true;
  }
  stop_changed.notify_all();
  signal_thread.join();
  if (!served) std::fputs("ferrolt-relay: serving failed\n", stderr);
  if (!store_free) {
    std::fflush(stderr);
    std::_Exit(served ? 0 : 1);
  }
  return served ? 0 : 1;
}
