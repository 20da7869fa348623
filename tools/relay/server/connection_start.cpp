// A connection's start, before any HTTP: a trusted proxy may begin with a
// PROXY header naming the client, anyone else must begin TLS; the
// per-address cap admits the client or closes; then the TLS handshake.
// Without Operations there are no such limits and TLS begins at once.
#include <optional>
#include <string_view>

#include "limits/proxy_protocol.h"
#include "server/http_connection.h"

namespace ferrolt::relay::https {
namespace {

// How soon a trusted proxy's header that came in part is looked at again.
constexpr std::chrono::milliseconds kProxyHeaderRetry{10};
// About what one connection holds while it is open.
constexpr std::size_t kConnectionMemory = 100 * 1024;

IpAddress address_of(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_uint());
  return IpAddress::from_v6_bytes(address.to_v6().to_bytes().data());
}

}  // namespace

Connection::Connection(Server& server, uint64_t id, tcp::socket socket, ssl::context& tls)
    : server_(server),
      id_(id),
      stream_(beast::tcp_stream(std::move(socket)), tls),
      delay_(stream_.get_executor()),
      peek_timer_(stream_.get_executor()),
      rate_timer_(stream_.get_executor()) {
  server_.observer().connection_opened();
}

Connection::~Connection() {
  release_budget();
  // What a connection held (TLS state, buffers) counts towards giving freed
  // memory back, so that it returns after many connections, not only after
  // large bodies.
  server_.released(kConnectionMemory);
  server_.forget(id_);
  server_.observer().connection_closed();
}

void Connection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->server_.stopping()) return self->close_now();
    if (self->server_.operations() != nullptr) return self->examine_start();
    self->handshake();
  });
}

void Connection::handshake() {
  expire_in(kStall);
  stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
    if (ec) return self->close_now();
    self->state_ = State::Idle;
    self->read_head();
  });
}

// The first bytes decide, before TLS, who the client is: a trusted proxy may
// begin with a PROXY header that names it; anyone else must begin TLS.
void Connection::examine_start() {
  error_code ec;
  const tcp::endpoint remote = tcp().socket().remote_endpoint(ec);
  if (ec) return close_now();
  peer_ = address_of(remote.address());
  delay_.expires_after(kStall);
  delay_.async_wait([self = shared_from_this()](error_code wait_ec) {
    if (wait_ec || self->examined_) return;
    self->server_.observer().refused(Refusal::Deadline);
    self->close_now();
  });
  peek();
}

void Connection::peek() {
  tcp().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->state_ == State::Closing) return self->close_now();
    char bytes[kMaxProxyV2];
    error_code read_ec;
    const std::size_t n =
        self->tcp().socket().receive(asio::buffer(bytes), tcp::socket::message_peek, read_ec);
    if (read_ec || n == 0) return self->close_now();
    self->on_peeked(std::string_view(bytes, n));
  });
}

void Connection::on_peeked(std::string_view bytes) {
  Operations& operations = *server_.operations();
  const ConnectionStartInfo info = examine_connection_start(bytes);
  if (info.kind != ConnectionStart::NoHeader && !operations.may_send_proxy_header(*peer_)) {
    // Only a trusted proxy may name the client.
    operations.refuse_proxy_header();
    return close_now();
  }
  switch (info.kind) {
    case ConnectionStart::NoHeader:
      return admit(std::nullopt);
    case ConnectionStart::NeedMore:
      // The rest is on its way (the stall limit still holds).
      peek_timer_.expires_after(kProxyHeaderRetry);
      peek_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->state_ == State::Closing) return self->close_now();
        self->peek();
      });
      return;
    case ConnectionStart::Invalid:
      server_.observer().refused(Refusal::Malformed);
      return close_now();
    case ConnectionStart::ProxyHeader:
      break;
  }
  // Takes the header off the connection; TLS begins right after it.
  proxy_header_.resize(info.length);
  asio::async_read(tcp().socket(), asio::buffer(proxy_header_),
                   [self = shared_from_this(), source = info.source](error_code ec, std::size_t) {
                     if (ec) return self->close_now();
                     self->proxy_header_.clear();
                     self->proxy_header_.shrink_to_fit();
                     self->admit(source);
                   });
}

void Connection::admit(const std::optional<IpAddress>& named) {
  examined_ = true;
  delay_.cancel();
  std::optional<ConnectionCap::Slot> slot = server_.operations()->admit_connection(*peer_, named);
  if (!slot) return close_now();
  slot_ = std::move(*slot);
  client_ = named ? *named : *peer_;
  handshake();
}

}  // namespace ferrolt::relay::https
