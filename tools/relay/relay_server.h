// The relay's HTTPS service: the Deck's four endpoints, the PC's side and,
// when asked for, test control. Storage stays behind Store.
#pragma once

#include <memory>
#include <string>

#include "certificate_reloader.h"
#include "common/result.h"
#include "operations.h"
#include "store.h"

namespace ferrolt::relay {

struct RelayOptions {
  std::string host;  // as given, without brackets around an IPv6 address
  int port = 0;      // 0: any free port
  std::string cert_file;
  std::string key_file;
  bool test_control = false;
  // When set, the server's pair comes from here (and follows its reloads)
  // instead of cert_file and key_file.
  CertificateReloader* certificates = nullptr;
  // When set, the per-address limits and the metrics; must outlive the server.
  Operations* operations = nullptr;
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
