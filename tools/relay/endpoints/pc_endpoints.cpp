// The PC's endpoints: linking to a Deck's attempt (which makes the device and
// its PC token), listing, fetching and acknowledging the waiting pieces, the
// photos switch and the device's status. A PC token reaches only its device.
#include "core/tokens.h"
#include "endpoints/service.h"

namespace ferrolt::relay {

using nlohmann::json;

// Answers the PC's requests, from linking an attempt to fetching and acknowledging what waits for
// it. pc_link() yields the device number and PC token; the other handlers take that number as
// already established and pass it to every store call. A piece is listed with its sequence number
// and digest, fetched in slices, and acknowledged by the same number and digest. Input is checked
// before the store is asked, and store failures go through storage_failed().
Response Service::pc_link(const std::string& body) {
  const std::optional<json> request = parse_object(body);
  if (!request) return error_answer(400, kNotJsonObject);
  const std::optional<std::string> lookup = string_member(*request, "lookup");
  const std::optional<std::string> pc_key = string_member(*request, "pc_key");
  const std::optional<std::string> key_mac = string_member(*request, "key_mac");
  if (!lookup || !pc_key || !key_mac || !is_token_text(*pc_key) || !is_lower_hex64(*key_mac)) {
    return error_answer(400,
                        "\"pc_key\" must be 43 characters of base64url and \"key_mac\" 64 "
                        "lower-case hexadecimal digits.");
  }
  // A lookup of the wrong shape cannot name an attempt, so it gets the 404 of an unknown one,
  // while the key and MAC above get a 400.
  if (!is_lookup(*lookup)) return error_answer(404, kNoAttempt);
  // Minted before the link is made, so that the token's digest goes into the same store call as
  // the link. If the link is refused, the token is simply dropped.
  const std::optional<std::string> token = mint_token();
  if (!token) return error_answer(500, "The relay has no randomness available.");
  const int64_t now = clock_.now_ms();
  StoreResult<LinkOutcome> linked =
      store_.link_attempt(*lookup, *pc_key, *key_mac, sha256(*token), now, stale_at_or_before(now));
  if (!linked) return storage_failed(linked.store_error());
  switch (linked->kind) {
    case LinkKind::NoAttempt:
      return error_answer(404, kNoAttempt);
    case LinkKind::AlreadyLinked:
      return error_answer(409, "A PC has already linked this code.");
    case LinkKind::Linked:
      break;
  }
  // The token leaves in clear only here; the store was given its digest.
  return json_answer(201, json{{"device_id", linked->device_id}, {"pc_token", *token}});
}

Response Service::pc_pieces(int64_t device) {
  StoreResult<std::vector<PieceInfo>> pieces = store_.waiting_pieces(device);
  if (!pieces) return storage_failed(pieces.store_error());
  // Starts as an explicit array so that a device with nothing waiting gets "pieces": [] and not
  // null.
  json list = json::array();
  for (const PieceInfo& piece : *pieces) {
    // Each inner pair begins with a string, so the JSON library builds an object here and not an
    // array of arrays.
    list.push_back({{"seq", piece.seq}, {"size", piece.size}, {"sha256", piece.sha256}});
  }
  return json_answer(200, json{{"device_id", device}, {"pieces", std::move(list)}});
}

namespace {

// A waiting piece read from the store a slice at a time while it is sent.
class StoredPiece final : public SlicedBody {
 public:
  StoredPiece(Store& store, int64_t device, PieceInfo info)
      : store_(store), device_(device), info_(std::move(info)) {}
  uint64_t size() const override { return static_cast<uint64_t>(info_.size); }
  std::optional<std::string> read(uint64_t offset, std::size_t most) override {
    // The digest goes along with the sequence number, so each slice is asked for by content and
    // not by number alone.
    StoreResult<std::optional<std::string>> slice = store_.read_waiting_piece(
        device_, info_.seq, info_.sha256, static_cast<int64_t>(offset), static_cast<int64_t>(most));
    // A store failure and a slice that is no longer there both end as nullopt: the head with its
    // status precedes the slices, so no error answer can take its place.
    if (!slice || !*slice) return std::nullopt;
    return std::move(**slice);
  }

 private:
  Store& store_;
  const int64_t device_;
  const PieceInfo info_;
};

}  // namespace

Response Service::pc_piece(int64_t device, std::string_view seq_text) {
  const std::optional<int64_t> seq = parse_sequence(seq_text);
  if (!seq) return error_answer(400, kBadSequence);
  // Fetches the description only, so a missing piece can still get a proper 404; the bytes are
  // read later through StoredPiece.
  StoreResult<std::optional<PieceInfo>> piece = store_.waiting_piece_info(device, *seq);
  if (!piece) return storage_failed(piece.store_error());
  if (!*piece) return error_answer(404, kNoWaitingPiece);
  Response response;
  response.status = 200;
  // The digest must be copied into the header before the next statement moves the piece's details
  // away; in the other order the header could come out empty.
  response.headers = {{"x-piece-sha256", (*piece)->sha256},
                      {"Content-Type", "application/octet-stream"}};
  response.sliced = std::make_shared<StoredPiece>(store_, device, std::move(**piece));
  return response;
}

Response Service::pc_ack(int64_t device, const std::string& body, std::string_view seq_text) {
  const std::optional<int64_t> seq = parse_sequence(seq_text);
  if (!seq) return error_answer(400, kBadSequence);
  const std::optional<json> request = parse_object(body);
  if (!request) return error_answer(400, kNotJsonObject);
  const std::optional<std::string> digest = string_member(*request, "sha256");
  if (!digest || !is_lower_hex64(*digest)) {
    return error_answer(400, "\"sha256\" must be 64 lower-case hexadecimal digits.");
  }
  // The PC sends the digest of what it received. If another upload has taken the same number
  // meanwhile, the outcome is Stale, and the 409 makes the PC fetch the new content.
  StoreResult<AckOutcome> acked = store_.acknowledge(device, *seq, *digest);
  if (!acked) return storage_failed(acked.store_error());
  switch (*acked) {
    case AckOutcome::NoPiece:
      return error_answer(404, kNoWaitingPiece);
    case AckOutcome::Stale:
      return error_answer(409, "The piece was replaced since: fetch it again.");
    case AckOutcome::Acknowledged:
      break;
  }
  return Response{204, {}, {}, false, nullptr};
}

Response Service::pc_photos(int64_t device, const std::string& body) {
  const std::optional<json> request = parse_object(body);
  if (!request) return error_answer(400, kNotJsonObject);
  const auto photos = request->find("photos");
  // The test against end() must come first, as the iterator may not be read there. Only a JSON
  // boolean passes: 1 and "true" get a 400.
  if (photos == request->end() || !photos->is_boolean()) {
    return error_answer(400, "\"photos\" must be true or false.");
  }
  // Saved before answering, so the 200 confirms a value the store has accepted.
  if (StoreStatus set = store_.set_photos(device, photos->get<bool>()); !set) {
    return storage_failed(set.store_error());
  }
  return json_answer(200, json{{"photos", photos->get<bool>()}});
}

Response Service::pc_status(int64_t device) {
  StoreResult<DeviceStatus> status = store_.device_status(device);
  if (!status) return storage_failed(status.store_error());
  return json_answer(200, json{{"device_id", device},
                               {"photos", status->photos},
                               {"waiting_bytes", status->waiting_bytes}});
}

}  // namespace ferrolt::relay
