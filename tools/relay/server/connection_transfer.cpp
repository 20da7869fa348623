// What a body or an answer holds while it travels: its room in the body or
// answer budget under the client's share, the minimum rate checked on a
// timer of its own (a body too slow gets 408, an answer too slow is cut
// off; both count as "slow"), and an answer's deadline.
#include "server/http_connection.h"

namespace ferrolt::relay::https {

bool Connection::hold_body_bytes(std::size_t bytes) {
  if (bytes > budget_taken_) {
    if (!server_.body_budget().take(budget_key_, bytes - budget_taken_)) return false;
  } else if (bytes < budget_taken_) {
    server_.body_budget().give_back(budget_key_, budget_taken_ - bytes);
    server_.released(budget_taken_ - bytes);
  }
  budget_taken_ = bytes;
  return true;
}

void Connection::release_budget() {
  hold_body_bytes(0);
}

bool Connection::take_answer_budget(std::size_t bytes) {
  if (!server_.answer_budget().take(budget_key_, bytes)) return false;
  answer_taken_ += bytes;
  return true;
}

void Connection::release_answer_budget() {
  if (answer_taken_ == 0) return;
  server_.answer_budget().give_back(budget_key_, answer_taken_);
  server_.released(answer_taken_);
  answer_taken_ = 0;
}

void Connection::watch_rate(Watch what) {
  watch_ = what;
  rate_timer_.expires_after(floor_.check_every());
  rate_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->on_rate_check();
  });
}

void Connection::on_rate_check() {
  const Clock::time_point now = Clock::now();
  switch (watch_) {
    case Watch::None:
      return;
    case Watch::Body:
      // While the 100-continue answer goes out, nothing is due yet.
      if (state_ != State::Body && state_ != State::Writing) return;
      if (state_ == State::Body && floor_.too_slow(now)) {
        // The pending read ends at once and answers 408 (on_body_read).
        cut_slow_ = true;
        watch_ = Watch::None;
        error_code ignored;
        tcp().socket().cancel(ignored);
        return;
      }
      break;
    case Watch::Answer:
      if (state_ != State::Writing) return;
      if (now >= answer_deadline_ || floor_.too_slow(now)) {
        server_.observer().refused(now >= answer_deadline_ ? Refusal::Deadline : Refusal::Slow);
        watch_ = Watch::None;
        return close_now();
      }
      break;
  }
  watch_rate(watch_);
}

}  // namespace ferrolt::relay::https
