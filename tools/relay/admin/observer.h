// The seam where an admin listener and metrics plug in: the server tells a
// RelayObserver about every connection and every answered request. The
// calls come from the I/O threads, several at once; an observer must be
// quick and thread-safe. The default observer does nothing.
#pragma once

#include <chrono>
#include <string_view>

namespace ferrolt::relay {

// Why the relay refused a request or connection by a limit of its own.
enum class Refusal {
  HeadTooLarge,        // 414 or 431
  BodyTooLarge,        // 413
  Malformed,           // 400 on the framing or head
  BufferBudget,        // 503: the body or answer budget (or the address's share) is spent
  WorkQueueFull,       // 503: the storage workers' queue is full
  TooManyConnections,  // closed on accept
  Deadline,            // closed: a stall, head, body or answer deadline passed
  Slow,                // cut off: a body or answer below its minimum rate
};

class RelayObserver {
 public:
  virtual ~RelayObserver() = default;
  // `endpoint` is the route's pattern ("/v1/deck/inbox/{seq}"), never the
  // path as sent, so that it can name a metric.
  virtual void request_done(std::string_view /*method*/, std::string_view /*endpoint*/,
                            int /*status*/, std::chrono::microseconds /*duration*/) {}
  virtual void connection_opened() {}
  virtual void connection_closed() {}
  virtual void refused(Refusal /*why*/) {}
};

}  // namespace ferrolt::relay
