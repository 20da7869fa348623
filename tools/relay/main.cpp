// ferrolt-relay --listen ADDR:PORT --cert FILE --key FILE --db FILE|URI [--db-pool N]
//               [--test-control]
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "relay_server.h"
#include "store.h"
#include "tokens.h"

namespace {

using ferrolt::relay::RelayOptions;

constexpr const char* kUsage =
    "usage: ferrolt-relay --listen ADDR:PORT --cert FILE --key FILE --db FILE|postgresql://URI\n"
    "                     [--db-pool N] [--test-control]\n";

struct Arguments {
  RelayOptions relay;
  std::string listen;  // as given, for the "listening" line
  std::string db;
  ferrolt::relay::StoreOptions store;
};

// "127.0.0.1:8443", "[::1]:0", "0.0.0.0:443".
bool parse_listen(const std::string& text, RelayOptions& options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<int64_t> port = ferrolt::relay::parse_sequence(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535 || text[colon + 1] == '-') return false;
  options.host = host;
  options.port = static_cast<int>(*port);
  return true;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  bool has_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--test-control") {
      args.relay.test_control = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--listen") {
      if (!parse_listen(value, args.relay)) return std::nullopt;
      args.listen = value.substr(0, value.rfind(':'));
      has_listen = true;
    } else if (flag == "--cert") {
      args.relay.cert_file = value;
    } else if (flag == "--key") {
      args.relay.key_file = value;
    } else if (flag == "--db") {
      args.db = value;
    } else if (flag == "--db-pool") {
      const std::optional<int64_t> size = ferrolt::relay::parse_sequence(value);
      if (!size || *size < 1 || *size > 1000) return std::nullopt;
      args.store.pool_size = static_cast<int>(*size);
    } else {
      return std::nullopt;
    }
  }
  if (!has_listen || args.relay.cert_file.empty() || args.relay.key_file.empty() ||
      args.db.empty()) {
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = parse_arguments(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The database holds token digests and pieces: for this user only.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (a 500 answer), not the relay end.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM and SIGINT are taken by one thread with sigwait, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto store = ferrolt::relay::open_store(args->db, args->store);
  if (!store) {
    std::fprintf(stderr, "ferrolt-relay: %s\n", store.error().c_str());
    return 1;
  }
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

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
  });
  std::printf("listening %s:%d\n", args->listen.c_str(), *port);
  std::fflush(stdout);
  const bool served = server.serve();
  // When serving ended on its own, wake the stopper so that it can end too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  relay->reset();
  if (!served) {
    std::fputs("ferrolt-relay: serving failed\n", stderr);
    return 1;
  }
  return 0;
}
