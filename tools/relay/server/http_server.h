// The relay's server plumbing: the listener, TLS, connections, HTTP parsing,
// deadlines and the worker pool, on Boost.Asio and Boost.Beast.
//
// A few I/O threads hold every connection as a small state machine, so that
// thousands of idle or slow clients cost memory (bounded by limits.h), never
// threads. Store calls run on the worker pool. A request goes:
//   TLS handshake -> head (checked by limits.h, parsed by Beast) ->
//   token check on a worker (before the body, unless a RequestHook is set) ->
//   body (its bytes counted against the body budget as they arrive) -> hook,
//   endpoint on a worker -> answer (a piece read from the store a slice at a
//   time, against the answer budget) -> the next request, or a close.
// Each answered request gives one line on standard error: UTC time, method,
// path without query, status, duration.
#pragma once

#include <memory>
#include <string>

#include "admin/certificate_reloader.h"
#include "admin/observer.h"
#include "common/result.h"
#include "endpoints/service.h"
#include "limits/operations.h"
#include "limits/relay_limits.h"
#include "limits/transfer_limits.h"
#include "server/request_hook.h"

namespace ferrolt::relay {

struct ServerSetup {
  std::string host;  // without brackets around an IPv6 address
  int port = 0;
  std::string cert_file;
  std::string key_file;
  Service* service = nullptr;
  RequestHook* hook = nullptr;        // none in production
  RelayObserver* observer = nullptr;  // none: nothing is told
  // The pair, following its reloads; none: cert_file and key_file, once.
  CertificateReloader* certificates = nullptr;
  // Per-address limits and trusted proxies; none: no such limits.
  Operations* operations = nullptr;
  // The threads that run store calls.
  std::size_t store_workers = kWorkers;
  // Budgets, minimum rates and the answer deadline.
  TransferSettings transfer;
};

class HttpServer {
 public:
  // Reads the certificate and key; a failure names the file and the cause.
  static Result<std::unique_ptr<HttpServer>> create(const ServerSetup& setup);
  virtual ~HttpServer() = default;

  virtual Result<int> bind() = 0;
  // Serves until stop(); false when serving failed.
  virtual bool serve() = 0;
  // Safe from any thread, also before serve(): new connections are refused,
  // idle and half-read ones closed, running requests answered, then serve()
  // returns.
  virtual void stop() = 0;
};

}  // namespace ferrolt::relay
