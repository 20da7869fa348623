// The inbox, the PC's side of the pieces, tokens and sizes.
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

// Links a device before each test body runs. The base class is constructed before the members, so
// relay can already be used in this initializer. Tests act as the deck with device_token and as
// the PC with pc_token, then check that what one side did shows on the other.
struct Pieces : RelayFixture {
  LinkedDevice device = link_test_device(relay.url());

  // Gives -1 when the answer has no waiting_bytes field, so a missing field can't pass for an
  // empty inbox. The int64_t default also makes value() return 64 bits.
  int64_t deck_waiting_bytes() {
    const HttpsAnswer answer = with_token("GET", "/v1/deck/status", device.device_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("waiting_bytes", int64_t{-1});
  }
};

TEST_F(Pieces, StoredPiecesAreListedFetchedAndAcknowledged) {
  // The zero bytes and \xff make this piece neither C text nor valid UTF-8, so a relay that treats
  // bodies as text would change its size or hash. Its size is 4 + 100 + 2 = 106 bytes.
  const std::string first = std::string("FDK1") + std::string(100, '\0') + "\xff\x01";
  const std::string second(3000, 'x');
  // Number 7 goes in before -2, so the listing below, with -2 first, shows ordering by number and
  // not by arrival.
  EXPECT_EQ(put_piece(device, 7, second).status, 201);
  EXPECT_EQ(put_piece(device, -2, first).status, 201);
  EXPECT_EQ(deck_waiting_bytes(), int64_t(first.size() + second.size()));

  const json listed = pc_json(device, "/v1/pc/pieces");
  EXPECT_EQ(listed["device_id"], device.device_id);
  EXPECT_EQ(listed["pieces"],
            json::parse(R"([{"seq":-2,"size":106,"sha256":")" + sha256_hex(first) +
                        R"("},{"seq":7,"size":3000,"sha256":")" + sha256_hex(second) + "\"}]"));

  const HttpsAnswer fetched = with_token("GET", "/v1/pc/pieces/-2", device.pc_token);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, first);
  EXPECT_EQ(fetched.header("x-piece-sha256"), sha256_hex(first));
  EXPECT_EQ(fetched.header("content-type"), "application/octet-stream");

  // The acknowledged piece leaves the count (3106 - 106 = 3000), the listing and the fetch route.
  EXPECT_EQ(ack(device, -2, sha256_hex(first)).status, 204);
  EXPECT_EQ(deck_waiting_bytes(), 3000);
  EXPECT_EQ(pc_json(device, "/v1/pc/pieces")["pieces"].size(), 1u);
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/-2", device.pc_token).status, 404);
  // A retried acknowledgement (its answer lost) succeeds again.
  EXPECT_EQ(ack(device, -2, sha256_hex(first)).status, 204);
  // The whole object is compared, so an extra or missing field fails too. A newly linked device
  // starts with photos on.
  const json status = pc_json(device, "/v1/pc/status");
  EXPECT_EQ(status,
            json({{"device_id", device.device_id}, {"photos", true}, {"waiting_bytes", 3000}}));
}

TEST_F(Pieces, APutUnderAStoredNumberReplacesThePieceAndItWaitsAgain) {
  ASSERT_EQ(put_piece(device, 5, "aaa").status, 201);
  ASSERT_EQ(ack(device, 5, sha256_hex("aaa")).status, 204);
  EXPECT_EQ(deck_waiting_bytes(), 0);

  // 204 instead of 201 shows that the relay still knows number 5 after the acknowledgement,
  // although no bytes were waiting. The next replacement takes the count from 5 to 7, not 12: the
  // old bytes stop counting.
  EXPECT_EQ(put_piece(device, 5, "bbbbb").status, 204);
  EXPECT_EQ(deck_waiting_bytes(), 5);
  EXPECT_EQ(put_piece(device, 5, "ccccccc").status, 204);
  EXPECT_EQ(deck_waiting_bytes(), 7);
  const json listed = pc_json(device, "/v1/pc/pieces")["pieces"];
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sha256"], sha256_hex("ccccccc"));
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/5", device.pc_token).body, "ccccccc");

  // The PC fetched "bbbbb" before the last replacement: its ack is stale.
  const HttpsAnswer stale = ack(device, 5, sha256_hex("bbbbb"));
  // The hash ties an acknowledgement to the bytes the PC really received. Were the stale one
  // accepted, "ccccccc" would be dropped without the PC ever having fetched it.
  EXPECT_EQ(stale.status, 409);
  EXPECT_TRUE(has_message(stale));
  EXPECT_EQ(deck_waiting_bytes(), 7);
  EXPECT_EQ(ack(device, 5, sha256_hex("ccccccc")).status, 204);
  EXPECT_EQ(deck_waiting_bytes(), 0);
}

TEST_F(Pieces, AckStatuses) {
  ASSERT_EQ(put_piece(device, 1, "one").status, 201);
  EXPECT_EQ(ack(device, 2, sha256_hex("one")).status, 404);
  // Piece 1 exists, so each 400 is due to the body alone. The last body has the right length but
  // upper-case digits, and it counts as malformed (400), not as a mismatch (409).
  const std::string bad_bodies[] = {"", "{}", R"({"sha256":1})", R"({"sha256":"abc"})",
                                    json{{"sha256", std::string(64, 'A')}}.dump()};
  for (const std::string& body : bad_bodies) {
    const HttpsAnswer answer = with_token("POST", "/v1/pc/pieces/1/ack", device.pc_token, body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_TRUE(has_message(answer));
  }
  // No refused acknowledgement removed the three bytes of "one".
  EXPECT_EQ(deck_waiting_bytes(), 3);
}

TEST_F(Pieces, SequenceNumbersAreSigned64BitDecimals) {
  // The range ends exactly at the limits of int64_t: both extremes are stored and one step beyond
  // either is refused. Escapes don't count as digits, so "%31" is refused although it decodes to
  // "1".
  const std::pair<std::string, int> cases[] = {
      {"0", 201},
      {"-1", 201},
      {"9223372036854775807", 201},
      {"-9223372036854775808", 201},
      {"9223372036854775808", 400},
      {"-9223372036854775809", 400},
      {"99999999999999999999999999", 400},
      {"+1", 400},
      {"1a", 400},
      {"0x10", 400},
      {"1.0", 400},
      {"", 400},
      {"-", 400},
      {"%31", 400},
      {"1%00", 400},
      {"1;DROP%20TABLE%20pieces", 400},
      {"..", 400},
  };
  for (const auto& [seq, status] : cases) {
    const HttpsAnswer answer =
        with_token("PUT", "/v1/deck/inbox/" + seq, device.device_token, "piece " + seq);
    EXPECT_EQ(answer.status, status) << seq;
    if (status == 400) {
      EXPECT_TRUE(has_message(answer)) << seq;
    }
    // The PC's route must judge the same spelling the same way. A malformed number gives 400
    // there, not the 404 of a well-formed number with no piece.
    EXPECT_EQ(with_token("GET", "/v1/pc/pieces/" + seq, device.pc_token).status,
              status == 201 ? 200 : 400)
        << seq;
  }
  const json listed = pc_json(device, "/v1/pc/pieces")["pieces"];
  ASSERT_EQ(listed.size(), 4u);
  // The order is numeric. Sorted as text, "-1" would come before "-9223372036854775808".
  EXPECT_EQ(listed[0]["seq"], INT64_MIN);
  EXPECT_EQ(listed[3]["seq"], INT64_MAX);
}

TEST_F(Pieces, ATokenReachesOnlyItsOwnDevice) {
  const LinkedDevice other = link_test_device(relay.url());
  ASSERT_NE(other.device_id, device.device_id);
  // Both devices use number 1, with 4 and 14 bytes, so a mix-up between them would show in the
  // body or in the count.
  ASSERT_EQ(put_piece(device, 1, "mine").status, 201);
  ASSERT_EQ(put_piece(other, 1, "theirs, longer").status, 201);

  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/1", device.pc_token).body, "mine");
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/1", other.pc_token).body, "theirs, longer");
  EXPECT_EQ(pc_json(other, "/v1/pc/status")["waiting_bytes"], 14);
  // The hash is right for the first device's piece, but it is compared with the other device's own
  // piece 1, hence 409. The first device's 4 bytes keep waiting.
  EXPECT_EQ(ack(other, 1, sha256_hex("mine")).status, 409);
  EXPECT_EQ(deck_waiting_bytes(), 4);

  // A device token is no PC token and the other way round.
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces", device.device_token).status, 401);
  EXPECT_EQ(with_token("GET", "/v1/pc/status", device.device_token).status, 401);
  EXPECT_EQ(with_token("PUT", "/v1/deck/inbox/2", device.pc_token, "x").status, 401);
  EXPECT_EQ(with_token("GET", "/v1/deck/status", device.pc_token).status, 401);
}

TEST_F(Pieces, MissingMalformedAndUnknownTokensGet401) {
  const std::string token = device.device_token;
  // One character in the middle is replaced, so the length stays right and only the character
  // itself is wrong.
  std::string with_control = token;
  with_control[10] = '\x01';
  std::string with_del = token;
  with_del[10] = '\x7f';
  // Besides a missing header, these cover a missing token, one character too few or too many, a
  // second space, another scheme, a token no device holds, and characters that don't belong in a
  // token.
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "",
      "Bearer",
      "Bearer ",
      "Bearer " + token.substr(1),
      "Bearer " + token + "A",
      "Bearer  " + token,
      "Basic " + token,
      "Bearer " + std::string(43, 'A'),
      "Bearer " + with_control,
      "Bearer " + with_del,
      "Bearer " + token.substr(0, 42) + "=",
      "Bearer " + token.substr(0, 42) + "'",
  };
  for (const auto& authorization : cases) {
    std::map<std::string, std::string> headers;
    // nullopt sends no header at all, while the empty string sends one with an empty value.
    if (authorization) headers["Authorization"] = *authorization;
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/v1/deck/inbox/1"}, {"GET", "/v1/deck/status"}}) {
      const HttpsAnswer answer = call(method, path, method == "PUT" ? "x" : "", headers);
      EXPECT_EQ(answer.status, 401) << path << " " << authorization.value_or("(none)");
      EXPECT_TRUE(has_message(answer));
    }
  }
  for (const std::string path : {"/v1/pc/pieces", "/v1/pc/pieces/1", "/v1/pc/status"}) {
    EXPECT_EQ(call("GET", path).status, 401) << path;
  }
  EXPECT_EQ(call("PUT", "/v1/pc/photos", R"({"photos":false})").status, 401);
  // This hash is malformed and would get 400 with a good token, as in AckStatuses. Getting 401
  // shows that the token is checked before the body.
  EXPECT_EQ(call("POST", "/v1/pc/pieces/1/ack", R"({"sha256":"x"})").status, 401);
  // None of the refused PUTs to number 1 stored its "x".
  EXPECT_EQ(deck_waiting_bytes(), 0);
  // The scheme's name is not case-sensitive.
  EXPECT_EQ(call("GET", "/v1/deck/status", "", {{"Authorization", "bearer " + token}}).status, 200);
}

TEST_F(Pieces, PhotosSwitchReachesTheDeck) {
  // Asks the relay again on each call, with the deck's token. The lambda returns a copy, so
  // nothing refers to the parsed temporary after it is gone.
  auto deck_photos = [&] {
    return json::parse(with_token("GET", "/v1/deck/status", device.device_token).body)["photos"];
  };
  EXPECT_EQ(deck_photos(), true);
  const HttpsAnswer off =
      with_token("PUT", "/v1/pc/photos", device.pc_token, R"({"photos":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body), json({{"photos", false}}));
  EXPECT_EQ(deck_photos(), false);
  // Only an object with a real JSON boolean is accepted: the string "false", the number 0 and a
  // bare true are all refused.
  for (const std::string body : {"", "{}", R"({"photos":"false"})", R"({"photos":0})", "true"}) {
    const HttpsAnswer answer = with_token("PUT", "/v1/pc/photos", device.pc_token, body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_TRUE(has_message(answer));
  }
  // The switch was off before the bad bodies, so a refused body that reset it to the default,
  // true, would be noticed here.
  EXPECT_EQ(deck_photos(), false);
  EXPECT_EQ(with_token("PUT", "/v1/pc/photos", device.pc_token, R"({"photos":true})").status, 200);
  EXPECT_EQ(deck_photos(), true);
}

TEST_F(Pieces, BodiesAbove16MiBGet413) {
  // The limit is inclusive: 16777216 bytes are stored and 16777217 are refused.
  const std::size_t limit = 16 * 1024 * 1024;
  const HttpsAnswer largest = put_piece(device, 1, std::string(limit, 'a'));
  EXPECT_EQ(largest.status, 201);
  const HttpsAnswer above = put_piece(device, 2, std::string(limit + 1, 'a'));
  EXPECT_EQ(above.status, 413);
  EXPECT_TRUE(has_message(above));
  EXPECT_EQ(deck_waiting_bytes(), int64_t(limit));

  // A declared length above the limit is refused before any byte of the body.
  const std::string head = "PUT /v1/deck/inbox/3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           device.device_token + "\r\nContent-Length: 99999999999999\r\n\r\n";
  // Only the head is sent. A relay that waited for the declared body would have nothing to answer
  // yet.
  const std::string answer = tls_exchange(relay.url(), head);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find("\"message\""), std::string::npos);
}

TEST_F(Pieces, ChunkedBodiesAreStoredAndLimitedToo) {
  // Writes the request by hand so that it carries no Content-Length; the caller supplies the chunk
  // framing, including the closing zero chunk.
  auto chunked_put = [&](long long seq, const std::string& chunks) {
    return tls_exchange(relay.url(), "PUT /v1/deck/inbox/" + std::to_string(seq) +
                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                         "Authorization: Bearer " +
                                         device.device_token +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
  };
  // Chunks of 3 and 2 bytes are joined to "abcde", without their size lines.
  const std::string stored = chunked_put(1, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(stored.substr(0, 12), "HTTP/1.1 201") << stored;
  EXPECT_EQ(with_token("GET", "/v1/pc/pieces/1", device.pc_token).body, "abcde");

  std::string big;
  const std::string chunk(1024 * 1024, 'z');
  // Hexadecimal 100000 is 1048576, the size of one chunk, so 17 of them make 17 MiB, one above the
  // limit. With no length declared, the relay can only find this out by counting what arrives.
  for (int i = 0; i < 17; ++i) big += "100000\r\n" + chunk + "\r\n";
  const std::string refused = chunked_put(2, big + "0\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413") << refused.substr(0, 200);
  // Only "abcde" counts: nothing of the refused upload was kept.
  EXPECT_EQ(deck_waiting_bytes(), 5);
}

}  // namespace
}  // namespace ferrolt::test
