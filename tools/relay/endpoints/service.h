// The relay's endpoints, apart from any connection: the Deck's side
// (deck_endpoints.cpp) and the PC's side (pc_endpoints.cpp), as
// tools/relay/PROTOCOL.md describes them. Every call may block on the Store,
// so the server runs them on its workers, never on an I/O thread.
//
// A request is served in two steps, so that a token is checked before a body
// is read: route() and authorize() on the head alone, then handle() on the
// complete request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/http_message.h"
#include "core/relay_clock.h"
#include "store/store.h"

namespace ferrolt::relay {

enum class TokenKind { None, Device, Pc };

struct Route {
  // The endpoint's pattern, e.g. "/v1/deck/inbox/{seq}"; "other" when none.
  const char* endpoint = "other";
  // The token the request needs; None also when the method does not fit,
  // so that the answer is 405, not 401.
  TokenKind token = TokenKind::None;
  // The largest body the endpoint reads: pieces up to 16 MiB, JSON up to
  // 64 KiB (more gets 400), none where the answer is 404 or 405.
  std::size_t max_body = 0;
  bool json_body = false;
};

// The least a waiting piece counts against the bytes a device may have
// waiting: an empty piece still costs a database row and a line in the PC's list.
inline constexpr int64_t kMinPieceCost = 1024;
// When a pair refused for the pending attempts in all may try again.
inline constexpr int64_t kPendingRetrySeconds = 60;

class Service {
 public:
  Service(Store& store, RelayClock& clock) : store_(store), clock_(clock) {}

  // An upload that would take its device past this many bytes waiting gets
  // 507 (--max-waiting-bytes); none by default.
  void set_max_waiting_bytes(int64_t bytes) { quota_.bytes = bytes; }
  // The same past this many pieces waiting (--max-waiting-pieces), where
  // each piece counts at least kMinPieceCost bytes.
  void set_max_waiting_pieces(int64_t pieces) {
    quota_.pieces = pieces;
    quota_.min_piece_cost = kMinPieceCost;
  }
  // A pair past this many pending link attempts of its client (429) or in
  // all (503) is refused (--max-pending-links-per-address,
  // --max-pending-links); kNoQuota: no bound.
  void set_pending_links(int64_t per_client, int64_t in_all) {
    pending_per_client_ = per_client;
    pending_in_all_ = in_all;
  }
  // Called on every failed store call (for the metrics); may be empty.
  void on_store_error(std::function<void()> call) { on_store_error_ = std::move(call); }

  Route route(std::string_view method, std::string_view path) const;
  // The device of the head's bearer token of that kind, or the answer (401 or 500).
  std::variant<int64_t, Response> authorize(const Request& head, TokenKind kind);
  // Answers a complete request whose token (when its route needs one) is
  // `device`'s, already checked by authorize().
  Response handle(const Request& request, std::optional<int64_t> device);

 private:
  Response deck_pair(const std::string& body, const std::string& client_key);
  Response deck_poll(const std::string& body);
  Response deck_inbox(int64_t device, const std::string& body, std::string_view seq_text);
  Response deck_status(int64_t device);
  Response pc_link(const std::string& body);
  Response pc_pieces(int64_t device);
  Response pc_piece(int64_t device, std::string_view seq_text);
  Response pc_ack(int64_t device, const std::string& body, std::string_view seq_text);
  Response pc_photos(int64_t device, const std::string& body);
  Response pc_status(int64_t device);

  // 500, or 503 while the database cannot be reached, so that clients try again later.
  Response storage_failed(const StoreError& error);
  int64_t stale_at_or_before(int64_t now) const;

  Store& store_;
  RelayClock& clock_;
  WaitingQuota quota_;
  int64_t pending_per_client_ = kNoQuota;
  int64_t pending_in_all_ = kNoQuota;
  std::function<void()> on_store_error_;
};

// Helpers shared by the endpoint files.
std::optional<nlohmann::json> parse_object(const std::string& body);
std::optional<std::string> string_member(const nlohmann::json& object, const char* name);

extern const char* const kNotJsonObject;
extern const char* const kBadSequence;
extern const char* const kNoWaitingPiece;
extern const char* const kNoAttempt;

}  // namespace ferrolt::relay
