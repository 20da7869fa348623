/*
 * Builds the relay from its options and a Store. create() constructs a Relay, whose members share
 * one store and clock, then runs start() to set limits and make the HTTP server. The other calls
 * forward to that server, so a Relay is handed out only once start() has succeeded.
 */
#include "relay_server.h"

#include "endpoints/endpoints.h"
#include "server/server.h"

namespace ferrolt::relay {
namespace {

class Relay final : public RelayServer {
 public:
  Relay(const RelayOptions& options, std::unique_ptr<Store> store)
      : options_(options), store_(std::move(store)), service_(*store_, clock_) {
    // Without make_hook, hook_ stays null and requests go straight to the endpoints.
    if (options_.make_hook) hook_ = options_.make_hook(clock_);
  }

  Status start() {
    ServerSetup setup;
    setup.host = options_.host;
    setup.port = options_.port;
    setup.cert_file = options_.cert_file;
    setup.key_file = options_.key_file;
    setup.service = &service_;
    setup.hook = hook_.get();
    setup.observer = options_.observer;
    setup.certificates = options_.certificates;
    setup.operations = options_.operations;
    setup.store_workers = options_.store_workers;
    setup.transfer = options_.transfer;
    if (options_.operations != nullptr) {
      const LimitSettings& limits = options_.operations->limits();
      service_.set_max_waiting_bytes(limits.max_waiting_bytes);
      service_.set_max_waiting_pieces(limits.max_waiting_pieces);
      // 0 on the command line: no bound.
      const auto bound = [](int64_t value) { return value > 0 ? value : kNoQuota; };
      // With 0 or -1 bound() gives kNoQuota; 5 stays 5.
      service_.set_pending_links(bound(limits.max_pending_links_per_address),
                                 bound(limits.max_pending_links));
      Operations* operations = options_.operations;
      // Captures the pointer by value, so the callback does not refer to this local.
      service_.on_store_error([operations] { operations->metrics().count_store_error(); });
    }
    Result<std::unique_ptr<HttpServer>> server = HttpServer::create(setup);
    if (!server) return server.failure();
    server_ = std::move(server.value());
    return {};
  }

  Result<int> bind() override { return server_->bind(); }
  bool serve() override { return server_->serve(); }
  void stop() override { server_->stop(); }

 private:
  RelayOptions options_;
  // Declaration order matters: service_ is built from store_ and clock_, and server_, which holds
  // pointers to service_ and hook_, must be destroyed first.
  std::unique_ptr<Store> store_;
  RelayClock clock_;
  Service service_;
  std::unique_ptr<RequestHook> hook_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::create(const RelayOptions& options,
                                                         std::unique_ptr<Store> store) {
  auto relay = std::make_unique<Relay>(options, std::move(store));
  // On failure the relay is destroyed here, along with the Store it took over.
  if (Status ok = relay->start(); !ok) return ok.failure();
  return std::unique_ptr<RelayServer>(std::move(relay));
}

}  // namespace ferrolt::relay
