// The admin port (--admin-listen): plain HTTP for loopback or a private
// network, serving GET /healthz and GET /metrics and nothing else. It runs
// on a thread of its own, so a scrape never waits behind client requests
// and clients never wait behind a scrape. Requests are small and bounded:
// no body, at most 8 KiB of head, 10 s for each request, 32 connections and
// 8 from one address. Past those caps a few more connections are kept for
// /healthz alone (2 s each, the oldest giving way to a newcomer), so that idle
// connections cannot keep a load balancer's health check out. The handler
// must answer at once: it never waits on the database.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ferrolt::relay {

struct AdminAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class AdminServer {
 public:
  // `answer` is called on the admin thread with "/healthz" or "/metrics".
  using Handler = std::function<AdminAnswer(std::string_view path)>;

  // Binds `host`:`port` (0: a free port) and starts serving.
  static Result<std::unique_ptr<AdminServer>> start(const std::string& host, int port,
                                                    Handler answer);
  virtual ~AdminServer() = default;
  virtual int port() const = 0;
  // Stops serving and ends the thread; also done by the destructor.
  virtual void stop() = 0;
};

}  // namespace ferrolt::relay
