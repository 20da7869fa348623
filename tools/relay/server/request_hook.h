// A hook that sees every complete request before the relay's endpoints and
// may answer it, delay it or drop its connection. Test control is such a
// hook; the production relay runs without one.
//
// With a hook the server reads every body before any token check, so that
// the hook sees (and may record) each request whole; without one a token is
// checked before the body is read.
#pragma once

#include <cstdint>
#include <optional>

#include "core/http_message.h"

namespace ferrolt::relay {

struct HookVerdict {
  int64_t delay_ms = 0;              // wait first (a stopping relay answers 503)
  bool drop = false;                 // then close the connection without a byte
  std::optional<Response> response;  // or answer this instead of the relay
};

class RequestHook {
 public:
  virtual ~RequestHook() = default;
  // Runs on a worker thread; may be called for several requests at once.
  virtual HookVerdict inspect(const Request& request) = 0;
};

}  // namespace ferrolt::relay
