// Answering a request: the hook and the endpoint run on a worker, the answer
// goes out in parts under the stall limit (a piece's body read from the store
// a slice at a time, each slice on a worker), one log line per answer; then
// the next request, or a lingering close that lets a client still sending see
// the answer. stop() closes what waits for a client and finishes what runs,
// except a sliced answer, which ends at its current slice.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "server/http_connection.h"

namespace ferrolt::relay::https {
namespace {

constexpr std::size_t kWritePart = 16 * 1024;
constexpr std::chrono::seconds kLingerStall{2};

void log_line(std::string_view method, std::string_view path, int status,
              Clock::time_point started) {
  const long long elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(when) + " " + printable(method, 16) + " " + printable(path) +
                           " " + std::to_string(status) + " " + std::to_string(elapsed_ms) + "ms\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Response busy_answer() {
  return error_answer(503, "The relay is busy. Try again shortly.");
}

void Connection::stop() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    switch (self->state_) {
      case State::Handshake:
      case State::Idle:
      case State::Head:
      case State::Body:
      case State::Closing:
        self->close_now();
        break;
      case State::Delaying:
        self->delay_.cancel();
        break;
      case State::Authorizing:
      case State::Working:
      case State::Writing:
        break;
    }
  });
}

// --- Working ---

void Connection::dispatch() {
  state_ = State::Working;
  if (server_.hook() != nullptr) {
    const bool posted = on_worker([this] { return server_.hook()->inspect(request_); },
                                  [this](HookVerdict verdict) { after_hook(std::move(verdict)); });
    if (!posted) refuse(busy_answer(), Refusal::WorkQueueFull, false);
    return;
  }
  run_endpoint();
}

void Connection::after_hook(HookVerdict verdict) {
  if (verdict.delay_ms > 0) {
    state_ = State::Delaying;
    if (stopping_) return answer(error_answer(503, default_message(503)), false);
    delay_.expires_after(std::chrono::milliseconds(verdict.delay_ms));
    verdict.delay_ms = 0;
    delay_.async_wait([self = shared_from_this(), verdict = std::move(verdict)](error_code ec) {
      self->state_ = State::Working;
      if (ec || self->stopping_)
        return self->answer(error_answer(503, default_message(503)), false);
      self->after_hook(std::move(verdict));
    });
    return;
  }
  if (verdict.drop) {
    log_line(request_.method, request_.path(), 499, started_);
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    return close_now();
  }
  if (verdict.response) return answer(std::move(*verdict.response), false);
  run_endpoint();
}

void Connection::run_endpoint() {
  state_ = State::Working;
  const bool posted = on_worker([this] { return server_.service().handle(request_, device_); },
                                [this](Response response) { answer(std::move(response), false); });
  if (!posted) refuse(busy_answer(), Refusal::WorkQueueFull, false);
}

// --- Answering ---

void Connection::refuse(Response response, Refusal why, bool body_unread) {
  server_.observer().refused(why);
  if (state_ == State::Idle || state_ == State::Handshake) started_ = Clock::now();
  answer(std::move(response), body_unread);
}

void Connection::answer(Response response, bool body_unread) {
  release_budget();
  parser_.reset();
  if (body_unread || !keep_alive_ || stopping_ || server_.stopping()) response.close = true;
  linger_after_ = body_unread;
  close_after_ = response.close;
  answered_status_ = response.status;
  log_answer_ = true;
  out_ = serialize(response, head_only_);
  written_ = 0;
  sliced_ = head_only_ ? nullptr : std::move(response.sliced);
  sliced_sent_ = 0;
  if (sliced_ && sliced_->size() > 0 &&
      !take_answer_budget(
          static_cast<std::size_t>(std::min<uint64_t>(sliced_->size(), kAnswerSlice)))) {
    sliced_.reset();
    server_.observer().refused(Refusal::BufferBudget);
    Response busy = busy_answer();
    busy.close = response.close;
    answered_status_ = busy.status;
    out_ = serialize(busy, head_only_);
  }
  state_ = State::Writing;
  watch_ = Watch::None;
  rate_timer_.cancel();
  const uint64_t total = out_.size() + (sliced_ ? sliced_->size() : 0);
  if (total > kAnswerSlice) {
    // A long answer: its reader must keep the minimum rate and be done by
    // the deadline.
    const TransferSettings& transfer = server_.transfer();
    floor_ = RateFloor(transfer.min_answer_rate, transfer.rate_grace, transfer.rate_window,
                       Clock::now());
    answer_deadline_ = Clock::now() + transfer.answer_deadline;
    watch_rate(Watch::Answer);
  }
  write_next();
}

void Connection::write_next() {
  expire_in(kStall);
  // One TLS record at a time, so that the rate check sees the bytes as they go.
  const std::size_t size = std::min(kWritePart, out_.size() - written_);
  stream_.async_write_some(
      asio::buffer(out_.data() + written_, size),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); });
}

void Connection::fetch_slice() {
  out_ = std::string();
  written_ = 0;
  if (stopping_) return close_now();
  const uint64_t offset = sliced_sent_;
  const std::size_t most =
      static_cast<std::size_t>(std::min<uint64_t>(sliced_->size() - offset, kAnswerSlice));
  const bool posted =
      on_worker([sliced = sliced_, offset, most] { return sliced->read(offset, most); },
                [this, most](std::optional<std::string> slice) {
                  // A piece acknowledged or replaced meanwhile, or a store failure:
                  // the answer cannot be finished, and only a close tells the client.
                  if (state_ != State::Writing || !slice || slice->size() != most) {
                    after_answer();
                    return close_now();
                  }
                  sliced_sent_ += most;
                  out_ = std::move(*slice);
                  write_next();
                });
  if (!posted) {
    after_answer();
    close_now();
  }
}

void Connection::on_written(error_code ec, std::size_t n) {
  if (ec) {
    after_answer();
    return close_now();
  }
  written_ += n;
  floor_.count(n);
  if (written_ < out_.size()) return write_next();
  if (sliced_ && sliced_sent_ < sliced_->size()) return fetch_slice();
  watch_ = Watch::None;
  rate_timer_.cancel();
  sliced_.reset();
  release_answer_budget();
  after_answer();
  if (close_after_) return linger();
  out_.clear();
  out_.shrink_to_fit();
  request_ = Request{};
  head_only_ = false;
  if (in_.capacity() > 2 * kHeadReadSize && in_.size() < kHeadReadSize) in_.shrink_to_fit();
  state_ = State::Idle;
  read_head();
}

void Connection::after_answer() {
  if (!log_answer_) return;
  log_answer_ = false;
  const std::string_view method =
      request_.method.empty() ? std::string_view("-") : std::string_view(request_.method);
  const std::string_view path = request_.target.empty() ? std::string_view("-") : request_.path();
  log_line(method, path, answered_status_, started_);
  server_.observer().request_done(
      method, route_.endpoint, answered_status_,
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_));
  route_ = Route{};
}

// --- Closing ---

// Ends the sending side so that the client sees the end of the answer, then
// reads and drops what it still sends (a refused body) for a short while, so
// that a client still sending sees the answer instead of a reset.
void Connection::linger() {
  state_ = State::Closing;
  error_code ignored;
  tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!linger_after_ || stopping_) return close_now();
  deadline_ = Clock::now() + kLinger;
  lingered_ = 0;
  // What is already read counts as read.
  in_.clear();
  in_.shrink_to_fit();
  drain_more();
}

// Raw TCP bytes: the client's TLS records are dropped unread.
void Connection::drain_more() {
  tcp().expires_at(std::min(deadline_, Clock::now() + kLingerStall));
  tcp().socket().async_read_some(
      asio::buffer(drain_),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->on_linger_read(ec, n); });
}

void Connection::on_linger_read(error_code ec, std::size_t n) {
  lingered_ += n;
  if (ec || lingered_ > kMaxDrained || Clock::now() >= deadline_) return close_now();
  drain_more();
}

void Connection::close_now() {
  state_ = State::Closing;
  release_budget();
  release_answer_budget();
  sliced_.reset();
  watch_ = Watch::None;
  rate_timer_.cancel();
  delay_.cancel();
  peek_timer_.cancel();
  error_code ignored;
  tcp().socket().close(ignored);
}

}  // namespace ferrolt::relay::https
