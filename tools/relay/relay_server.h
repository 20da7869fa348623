// The relay as one object: its Store, its clock, the endpoints (service.h)
// and the HTTPS server (http_server.h), with an optional request hook (test
// control) and an optional observer (metrics).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "admin/certificate_reloader.h"
#include "admin/observer.h"
#include "common/result.h"
#include "core/relay_clock.h"
#include "limits/operations.h"
#include "limits/relay_limits.h"
#include "limits/transfer_limits.h"
#include "server/request_hook.h"
#include "store/store.h"

namespace ferrolt::relay {

struct RelayOptions {
  std::string host;  // as given, without brackets around an IPv6 address
  int port = 0;      // 0: any free port
  std::string cert_file;
  std::string key_file;
  // Makes the request hook (test control), given the relay's clock; none in
  // production.
  std::function<std::unique_ptr<RequestHook>(RelayClock&)> make_hook;
  // Told of every connection and request; may be null. Must outlive the relay.
  RelayObserver* observer = nullptr;
  // When set, the server's pair comes from here (and follows its reloads)
  // instead of cert_file and key_file. Must outlive the relay.
  CertificateReloader* certificates = nullptr;
  // When set, the per-address limits, the client address behind trusted
  // proxies and the waiting-bytes quota. Must outlive the relay.
  Operations* operations = nullptr;
  // The threads that run store calls (and the endpoints around them).
  std::size_t store_workers = kWorkers;
  // Budgets, minimum rates and the answer deadline.
  TransferSettings transfer;
};

class RelayServer {
 public:
  static Result<std::unique_ptr<RelayServer>> create(const RelayOptions& options,
                                                     std::unique_ptr<Store> store);
  virtual ~RelayServer() = default;

  // Binds the listening socket; the port actually bound.
  virtual Result<int> bind() = 0;
  // Serves until stop(); false when serving failed.
  virtual bool serve() = 0;
  // Safe from any thread: ends serve() once running requests are done.
  virtual void stop() = 0;
};

}  // namespace ferrolt::relay
