// Reading one request off a connection: the head within its deadline, the
// strict head and framing checks (relay_limits.h), the per-address request
// limits, the token on a worker before the body (unless a RequestHook is
// set), 100-continue, then the body against its limit, its bytes taking room
// in the body budget as they arrive (connection_transfer.cpp). A refusal
// answers at once; the connection then carries nothing more.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_connection.h"

namespace ferrolt::relay::https {
namespace {

// One TLS record's worth: a read never returns more. A body's reads start
// at the head's size (the buffer has that room already) and grow while they
// come full, so that a body trickling in holds a small buffer.
constexpr std::size_t kBodyReadSize = 16 * 1024;
const char* const kBodyUnreadable = "The request body could not be read.";

// The head as Beast's parser gets it: control characters other than tab
// inside header lines become spaces. Beast refuses them all, while HTTP lets a
// server keep them; the relay keeps them (a token holding one is just a bad
// token, 401). NUL, bare CR and bare LF never get here (check_head_bytes).
std::string for_parser(std::string_view head) {
  std::string copy(head);
  const std::size_t fields = copy.find("\r\n");
  for (std::size_t i = fields == std::string::npos ? copy.size() : fields + 2; i < copy.size();
       ++i) {
    const unsigned char c = static_cast<unsigned char>(copy[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) copy[i] = ' ';
  }
  return copy;
}

// The header lines of a head that Beast parsed: names as sent, values
// without the white space around them.
HeaderList header_fields(std::string_view head) {
  HeaderList fields;
  std::size_t start = head.find("\r\n");
  if (start == std::string_view::npos) return fields;
  start += 2;
  while (start < head.size()) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Response Connection::too_large() const {
  if (route_.json_body && server_.hook() == nullptr) return error_answer(400, kNotJsonObject);
  return error_answer(413, default_message(413));
}

void Connection::expire_in(std::chrono::steady_clock::duration stall) {
  const Clock::time_point at = Clock::now() + stall;
  const bool has_deadline = state_ == State::Head || state_ == State::Body;
  tcp().expires_at(has_deadline && deadline_ < at ? deadline_ : at);
}

// --- Reading the head ---

void Connection::read_head() {
  if (stopping_) return close_now();
  if (in_.empty()) {
    // Waiting for a request: the idle limit, and no deadline yet.
    state_ = State::Idle;
    expire_in(first_request_ ? kFirstRequestIdle : kKeepAliveIdle);
  } else {
    begin_head();
    take_head();
    if (state_ != State::Head && state_ != State::Idle) return;
    expire_in(kStall);
  }
  read_more(kHeadReadSize, &Connection::on_head_read);
}

void Connection::on_head_read(error_code ec, std::size_t) {
  if (ec) {
    if (ec == beast::error::timeout && state_ == State::Head) {
      server_.observer().refused(Refusal::Deadline);
    }
    return close_now();
  }
  begin_head();
  read_head();
}

void Connection::begin_head() {
  if (state_ != State::Idle) return;
  state_ = State::Head;
  started_ = Clock::now();
  deadline_ = started_ + kHeadDeadline;
}

void Connection::read_more(std::size_t size, void (Connection::*then)(error_code, std::size_t)) {
  const std::size_t old = in_.size();
  in_.resize(old + size);
  stream_.async_read_some(asio::buffer(in_.data() + old, size),
                          [self = shared_from_this(), old, then](error_code ec, std::size_t n) {
                            self->in_.resize(old + (ec ? 0 : n));
                            ((*self).*then)(ec, n);
                          });
}

// Takes a complete head from in_ when there is one; refuses a head that
// breaks the limits as soon as it does.
void Connection::take_head() {
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const std::size_t end = in_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    // A bare LF or CR can end no head of ours: refuse it now rather than wait.
    for (std::size_t i = scanned_ > 0 ? scanned_ - 1 : 0; i < in_.size(); ++i) {
      const bool bare_lf = in_[i] == '\n' && (i == 0 || in_[i - 1] != '\r');
      const bool bare_cr = in_[i] == '\r' && i + 1 < in_.size() && in_[i + 1] != '\n';
      if (bare_lf || bare_cr) {
        return refuse(error_answer(400, "Every line of the request head must end in CR LF."),
                      Refusal::Malformed);
      }
    }
    scanned_ = in_.size();
    const bool in_target = in_.find("\r\n") == std::string::npos;
    if (in_.size() > kMaxHeadBytes || (in_target && in_.size() > kMaxTarget + 64)) {
      return refuse(error_answer(in_target ? 414 : 431, default_message(in_target ? 414 : 431)),
                    Refusal::HeadTooLarge);
    }
    return;
  }
  scanned_ = 0;
  const std::size_t head_size = end + 4;
  const std::string_view head(in_.data(), head_size);
  if (head_size > kMaxHeadBytes) {
    return refuse(error_answer(431, default_message(431)), Refusal::HeadTooLarge);
  }
  if (std::optional<Response> refusal = check_head_bytes(head)) {
    return refuse(std::move(*refusal),
                  refusal->status == 400 ? Refusal::Malformed : Refusal::HeadTooLarge);
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 1));
  parser_->body_limit(kMaxBody);
  parser_->eager(false);
  error_code ec;
  const std::string parsed = for_parser(head);
  const std::size_t used = parser_->put(asio::buffer(parsed.data(), parsed.size()), ec);
  if (ec || !parser_->is_header_done() || used != head.size()) {
    if (ec == http::error::body_limit) {
      return refuse(error_answer(413, default_message(413)), Refusal::BodyTooLarge);
    }
    return refuse(error_answer(400, default_message(400)), Refusal::Malformed);
  }
  const auto& message = parser_->get();
  request_ = Request{};
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.headers = header_fields(head);
  in_.erase(0, head_size);
  keep_alive_ = message.keep_alive();
  head_only_ = request_.method == "HEAD";
  const auto expect = request_.header("Expect");
  expect_continue_ = expect && equals_ignoring_case(*expect, "100-continue");
  device_.reset();
  route_ = server_.service().route(request_.method, request_.path());
  if (std::optional<Response> refusal = check_framing(request_)) {
    return refuse(std::move(*refusal),
                  refusal->status == 413 ? Refusal::BodyTooLarge : Refusal::Malformed);
  }
  first_request_ = false;
  if (Operations* operations = server_.operations(); operations != nullptr && client_) {
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : request_.headers) {
      if (equals_ignoring_case(name, "X-Forwarded-For")) forwarded.emplace_back(value);
    }
    const IpAddress client = operations->client_address(*client_, forwarded);
    request_.client_key = operations->client_key(client);
    // A trusted proxy's own requests carry many clients: no share of one.
    budget_key_ = operations->may_send_proxy_header(client) ? "" : request_.client_key;
    if (std::optional<LimitRefusal> refusal =
            operations->admit_request(request_.path(), client, wall_ms())) {
      Response refused = error_answer(refusal->status, refusal->message);
      if (refusal->retry_after_seconds > 0) {
        refused.headers.emplace_back("Retry-After", std::to_string(refusal->retry_after_seconds));
      }
      // Refused before its body is read: the connection carries nothing more.
      return answer(std::move(refused), true);
    }
  }
  if (server_.hook() == nullptr && route_.max_body == 0 &&
      (parser_->chunked() || declared_length(request_) > 0)) {
    // A 404 or 405 (GET bodies are refused above): answered at once, without
    // the body and without the Store.
    return answer(server_.service().handle(request_, std::nullopt), true);
  }
  if (server_.hook() == nullptr && route_.token != TokenKind::None) {
    state_ = State::Authorizing;
    tcp().expires_never();
    const bool posted = on_worker(
        [this] { return server_.service().authorize(request_, route_.token); },
        [this](std::variant<int64_t, Response> checked) { after_authorize(std::move(checked)); });
    if (!posted) refuse(busy_answer(), Refusal::WorkQueueFull);
    return;
  }
  read_body();
}

void Connection::after_authorize(std::variant<int64_t, Response> checked) {
  if (auto* refused = std::get_if<Response>(&checked)) {
    // The body stays unread: the connection carries nothing more.
    return answer(std::move(*refused), true);
  }
  if (stopping_) return close_now();
  device_ = std::get<int64_t>(checked);
  read_body();
}

// --- Reading the body ---

void Connection::read_body() {
  state_ = State::Body;
  deadline_ = Clock::now() + kBodyDeadline;
  const bool chunked = parser_->chunked();
  const uint64_t length = declared_length(request_);
  if (!chunked && length == 0) {
    return request_complete();
  }
  // With a hook every endpoint takes up to the general limit, so that the hook
  // sees the request whole; the endpoints refuse what is too large for them.
  const std::size_t limit = server_.hook() != nullptr ? kMaxBody : route_.max_body;
  if (length > limit) return refuse(too_large(), Refusal::BodyTooLarge);
  parser_->body_limit(limit);
  sized_body_.clear();
  read_size_ = kHeadReadSize;
  const TransferSettings& transfer = server_.transfer();
  floor_ =
      RateFloor(transfer.min_body_rate, transfer.rate_grace, transfer.rate_window, Clock::now());
  floor_.count(in_.size());
  cut_slow_ = false;
  if (expect_continue_) {
    // The interim answer is small; it goes out before any body byte is read.
    state_ = State::Writing;
    auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    expire_in(kStall);
    asio::async_write(stream_, asio::buffer(*interim),
                      [self = shared_from_this(), interim](error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        self->state_ = State::Body;
                        self->feed_body();
                      });
    return;
  }
  feed_body();
}

bool Connection::take_sized_body() {
  const std::size_t length = static_cast<std::size_t>(declared_length(request_));
  const std::size_t take = std::min(in_.size(), length - sized_body_.size());
  const std::size_t needed = sized_body_.size() + take;
  if (needed > sized_body_.capacity()) {
    // Grows by doubling up to the declared length, the budget taken for the
    // room before it is made. The room is made afresh, since growing a
    // string in place may round it up to twice its old room.
    const std::size_t room = std::min(length, std::max(needed, 2 * sized_body_.capacity()));
    if (!hold_body_bytes(std::max(room, budget_taken_))) return false;
    std::string grown;
    grown.reserve(room);
    grown.append(sized_body_);
    sized_body_.swap(grown);
    grown = std::string();
    hold_body_bytes(sized_body_.capacity());
  }
  sized_body_.append(in_, 0, take);
  in_.erase(0, take);
  return true;
}

void Connection::feed_body() {
  if (stopping_) return close_now();
  const bool chunked = parser_->chunked();
  if (!chunked) {
    if (!take_sized_body()) return refuse(busy_answer(), Refusal::BufferBudget);
  }
  parser_->eager(true);
  while (chunked && !in_.empty() && !parser_->is_done()) {
    error_code ec;
    const std::size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
    in_.erase(0, used);
    if (ec == http::error::need_more) {
      // A chunk line longer than any head of ours is no chunk line.
      if (in_.size() > kMaxHeadBytes) {
        return refuse(error_answer(400, kBodyUnreadable), Refusal::Malformed);
      }
      break;
    }
    if (ec == http::error::body_limit) return refuse(too_large(), Refusal::BodyTooLarge);
    if (ec) {
      return refuse(error_answer(400, kBodyUnreadable), Refusal::Malformed);
    }
    if (used == 0) break;
  }
  // A chunked body is counted as its bytes arrive. (Its string may keep
  // more room than that, which it never writes to.)
  if (chunked && !hold_body_bytes(parser_->get().body().size())) {
    return refuse(busy_answer(), Refusal::BufferBudget);
  }
  const bool done = chunked ? parser_->is_done() : sized_body_.size() == declared_length(request_);
  if (done) return request_complete();
  // A body that came whole with its head never needs the rate check.
  if (watch_ != Watch::Body) watch_rate(Watch::Body);
  expire_in(kStall);
  std::size_t size = read_size_;
  if (!chunked) {
    size = std::min<std::size_t>(size, declared_length(request_) - sized_body_.size());
  }
  read_more(size, &Connection::on_body_read);
}

void Connection::on_body_read(error_code ec, std::size_t n) {
  if (cut_slow_) {
    // Cut off by the rate check, which cancelled the read.
    Response slow = error_answer(408, "The request body arrived too slowly.");
    slow.close = true;
    return refuse(std::move(slow), Refusal::Slow, false);
  }
  if (ec) {
    if (ec == beast::error::timeout) server_.observer().refused(Refusal::Deadline);
    return close_now();
  }
  floor_.count(n);
  if (n == read_size_) read_size_ = std::min(2 * read_size_, kBodyReadSize);
  feed_body();
}

void Connection::request_complete() {
  request_.body = parser_->chunked() ? std::move(parser_->get().body()) : std::move(sized_body_);
  sized_body_ = std::string();
  parser_.reset();
  watch_ = Watch::None;
  rate_timer_.cancel();
  tcp().expires_never();
  dispatch();
}

}  // namespace ferrolt::relay::https
