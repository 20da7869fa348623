// The relay's memory under clients that hold on. A body takes room in the
// body budget as its bytes arrive, never by its declared length, and no
// client address holds more than its share; a body or an answer slower than
// the minimum rate is cut off and counted as "slow"; a piece goes out in
// slices, so that its slow readers cost the relay little memory, and that
// memory goes back once they are gone. Meanwhile an honest Deck's uploads are
// answered 201, its PC fetches and acknowledges them and a new Deck links.
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "held_connection.h"
#include "relay_clients.h"
#include "relay_fixture.h"

namespace ferrolt::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMiB = 1024;  // in KiB, as /proc gives resident memory
constexpr std::size_t kLargestPiece = 16 * 1024 * 1024;

// While it lives, relays started under AddressSanitizer keep no freed
// memory in quarantine.
class AsanQuarantineOff {
 public:
  AsanQuarantineOff() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) old_ = options;
    const std::string changed = (old_ ? *old_ + ":" : std::string()) +
                                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", changed.c_str(), 1);
  }
  ~AsanQuarantineOff() {
    if (old_) {
      ::setenv("ASAN_OPTIONS", old_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  AsanQuarantineOff(const AsanQuarantineOff&) = delete;
  AsanQuarantineOff& operator=(const AsanQuarantineOff&) = delete;

 private:
  std::optional<std::string> old_;
};

// The production relay with its admin port, behind a trusted proxy on
// 127.0.0.1 so that a PROXY header can name the hostile clients' addresses;
// the honest Deck and PC connect without one, from 127.0.0.1.
RelayOptions budget_relay(std::vector<std::string> extra = {},
                          std::vector<std::string> limits = {"--link-rate", "0", "--request-rate",
                                                             "0", "--max-connections-per-address",
                                                             "0"}) {
  RelayOptions options;
  options.test_control = false;
  options.admin = true;
  options.limit_args = std::move(limits);
  options.extra_args = {"--trusted-proxy", "127.0.0.1"};
  options.extra_args.insert(options.extra_args.end(), extra.begin(), extra.end());
  return options;
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\n";
}

// What an honest Deck and its PC see: an upload answered 201, the PC's fetch
// of it and its acknowledgement, and a new Deck that links.
void expect_honest_service(const RelayProcess& relay, const LinkedDevice& device, long long seq) {
  const std::string piece = "honest piece " + std::to_string(seq);
  const std::string path = "/v1/deck/inbox/" + std::to_string(seq);
  const HttpsAnswer put = https_request(
      relay.url(), "PUT", path, {{"Authorization", "Bearer " + device.device_token}}, piece);
  EXPECT_EQ(put.status, 201) << put.error << put.body;
  const std::string piece_path = "/v1/pc/pieces/" + std::to_string(seq);
  const HttpsAnswer fetched = https_request(relay.url(), "GET", piece_path,
                                            {{"Authorization", "Bearer " + device.pc_token}});
  EXPECT_EQ(fetched.status, 200) << fetched.error << fetched.body;
  EXPECT_EQ(fetched.body, piece);
  const HttpsAnswer acked = https_request(relay.url(), "POST", piece_path + "/ack",
                                          {{"Authorization", "Bearer " + device.pc_token}},
                                          json{{"sha256", sha256_hex(piece)}}.dump());
  EXPECT_EQ(acked.status, 204) << acked.error << acked.body;
  EXPECT_NO_THROW(link_test_device(relay.url()));
}

// Opens `count` connections, each from `addresses` in turn (named by a PROXY
// header) and starting with `first_bytes`, on several threads at once.
std::vector<std::unique_ptr<HeldConnection>> hold_from(const RelayProcess& relay,
                                                       const std::vector<std::string>& addresses,
                                                       int count, const std::string& first_bytes,
                                                       int receive_buffer = 0) {
  std::vector<std::unique_ptr<HeldConnection>> held(static_cast<std::size_t>(count));
  std::vector<std::thread> openers;
  constexpr int kOpeners = 8;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < count; i += kOpeners) {
        HeldOptions options;
        options.before_tls = proxy_v1(addresses[static_cast<std::size_t>(i) % addresses.size()]);
        options.receive_buffer = receive_buffer;
        auto connection = std::make_unique<HeldConnection>(relay.port(), options);
        if (connection->connected() && connection->send(first_bytes)) {
          held[static_cast<std::size_t>(i)] = std::move(connection);
        }
      }
    });
  }
  for (std::thread& opener : openers) opener.join();
  std::vector<std::unique_ptr<HeldConnection>> open;
  for (auto& connection : held) {
    if (connection) open.push_back(std::move(connection));
  }
  EXPECT_EQ(open.size(), static_cast<std::size_t>(count)) << "connections that opened";
  return open;
}

std::vector<std::string> addresses(int count) {
  std::vector<std::string> list;
  for (int i = 1; i <= count; ++i) list.push_back("198.51.100." + std::to_string(i));
  return list;
}

// Waits (a hang guard, not a measure) until every connection has been let go.
bool all_let_go(std::vector<std::unique_ptr<HeldConnection>>& held) {
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    std::size_t open = 0;
    for (auto& connection : held) open += connection->read_some(1 << 20) ? 1 : 0;
    if (open == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void allow_many_descriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Eight bodies declaring 16 MiB each with a minted token, each from an
// address of its own, a byte at a time: they hold only what arrived, so the
// honest Deck and PC are served as on a quiet relay; past the grace time they
// are cut off as too slow.
TEST(RelayBudgets, TrickledBodiesWithATokenTakeNoRoomFromOthers) {
  RelayProcess relay(budget_relay({"--rate-grace", "2s", "--rate-window", "2s"}));
  const LinkedDevice minted = link_test_device(relay.url());
  const LinkedDevice honest = link_test_device(relay.url());
  const std::string head = "PUT /v1/deck/inbox/7 HTTP/1.1\r\nHost: x\r\n" +
                           bearer(minted.device_token) + "Content-Length: 16777216\r\n\r\nx";
  auto held = hold_from(relay, addresses(8), 8, head);
  Trickle trickle(held, 'x', std::chrono::milliseconds(300));
  // Their tokens are checked and their bodies begun before the honest ones come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (long long seq = 1; seq <= 2; ++seq) expect_honest_service(relay, honest, seq);
  EXPECT_TRUE(all_let_go(held));
  trickle.stop();
  EXPECT_EQ(metric(relay, R"(ferrolt_relay_refusals_total{limit="slow"})"), 8);
  for (auto& connection : held) {
    const std::string& answer = connection->received();
    if (!answer.empty()) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
    }
  }
  expect_honest_service(relay, honest, 3);
}

// 2,048 connections without a token declaring 64 KiB on POST /v1/deck/poll,
// 64 from each of 32 addresses, each sending a byte now and then: together
// they declare the whole body budget, and still the honest Deck and PC are
// served; past the grace time they are cut off as too slow.
TEST(RelayBudgets, DeclaredBodiesWithoutATokenTakeNoRoomFromOthers) {
  allow_many_descriptors();
  RelayProcess relay(budget_relay(
      {"--rate-grace", "2s", "--rate-window", "2s"},
      {"--link-rate", "0", "--request-rate", "0", "--max-connections-per-address", "64"}));
  const LinkedDevice honest = link_test_device(relay.url());
  const std::string head =
      "POST /v1/deck/poll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 65536\r\n\r\n{";
  auto held = hold_from(relay, addresses(32), 2048, head);
  Trickle trickle(held, ' ', std::chrono::milliseconds(300));
  for (long long seq = 1; seq <= 2; ++seq) expect_honest_service(relay, honest, seq);
  EXPECT_TRUE(all_let_go(held));
  trickle.stop();
  // Each is cut as too slow, unless a stall of the machine let one go at
  // the stall limit first.
  const double slow = metric(relay, R"(ferrolt_relay_refusals_total{limit="slow"})");
  const double stalled = metric(relay, R"(ferrolt_relay_refusals_total{limit="deadline"})");
  EXPECT_EQ(slow + stalled, 2048) << slow << " slow, " << stalled << " stalled";
  EXPECT_GE(slow, 2000);
}

// A body's bytes count as they arrive, against its own address's share: one
// address that has sent nearly 16 MiB of a body cannot start another large
// one, while another address can; once the first body is gone its address
// can again. The first body then goes on a byte a second, with the rate
// floor off, so that neither the stall limit nor the floor ends it while a
// slow machine gets to the second one.
TEST(RelayBudgets, EachAddressHoldsAtMostItsShare) {
  RelayProcess relay(budget_relay({"--min-body-rate", "0"}));
  const LinkedDevice device = link_test_device(relay.url());
  std::vector<std::unique_ptr<HeldConnection>> held;
  std::optional<Trickle> trickle;
  // The first body, sent on a connection of its own and then kept going.
  auto start_large = [&] {
    trickle.reset();
    held.clear();
    HeldOptions from_first;
    from_first.before_tls = proxy_v1("198.51.100.1");
    held.push_back(std::make_unique<HeldConnection>(relay.port(), from_first));
    const bool sent =
        held.front()->connected() &&
        held.front()->send("PUT /v1/deck/inbox/9 HTTP/1.1\r\nHost: x\r\n" +
                           bearer(device.device_token) + "Content-Length: 16777216\r\n\r\n" +
                           std::string(kLargestPiece - 32 * 1024, 'b'));
    trickle.emplace(held, 'b', std::chrono::milliseconds(1000));
    return sent;
  };
  // Whether the first body is still being read (asked with the trickle
  // stopped, since one connection is not used from two threads).
  auto large_held = [&] {
    trickle.reset();
    const bool still = held.front()->held();
    trickle.emplace(held, 'b', std::chrono::milliseconds(1000));
    return still;
  };
  ASSERT_TRUE(start_large());
  const std::string second(128 * 1024, 's');
  auto put_from = [&](const std::string& address, long long seq) {
    HeldConnection connection(relay.port(), HeldOptions{nullptr, proxy_v1(address), 0});
    if (!connection.connected()) return std::string("not connected");
    connection.send("PUT /v1/deck/inbox/" + std::to_string(seq) + " HTTP/1.1\r\nHost: x\r\n" +
                    bearer(device.device_token) + "Content-Length: " +
                    std::to_string(second.size()) + "\r\nConnection: close\r\n\r\n" + second);
    return connection.answer(std::chrono::seconds(30)).substr(0, 12);
  };
  // Once the relay has read the first body (sent, but perhaps not yet read),
  // its address has no room for a second. A try that came while the first
  // body was still growing may have taken the room it needed, so that the
  // first was refused: then it is sent again. Each try puts a sequence number
  // of its own: one that an earlier try stored is answered 204 without its body.
  std::string refused;
  long long trial_seq = 100;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       Clock::now() < deadline && refused != "HTTP/1.1 503";) {
    refused = put_from("198.51.100.1", trial_seq++);
    if (refused == "HTTP/1.1 503") break;
    if (!large_held()) {
      ASSERT_TRUE(start_large());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(refused, "HTTP/1.1 503");
  EXPECT_EQ(put_from("198.51.100.2", 11), "HTTP/1.1 201");
  expect_honest_service(relay, device, 1);
  EXPECT_TRUE(large_held()) << relay.log();
  trickle.reset();
  held.clear();
  std::string stored;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       Clock::now() < deadline && stored != "HTTP/1.1 201";) {
    stored = put_from("198.51.100.1", 12);
    if (stored != "HTTP/1.1 201") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored, "HTTP/1.1 201");
}

std::string random_bytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Sixteen readers of one 16 MiB piece that read nothing: the relay holds a
// slice for each, not the piece; one more reader gets the whole piece; and
// once they are gone the relay's memory goes back.
TEST(RelayBudgets, SlowReadersOfALargePieceHoldLittleMemory) {
  // AddressSanitizer keeps freed memory in a quarantine of 256 MiB: this
  // relay keeps none, so that its resident memory is its own.
  const AsanQuarantineOff quarantine_off;
  RelayProcess relay(budget_relay());
  const LinkedDevice device = link_test_device(relay.url());
  const LinkedDevice honest = link_test_device(relay.url());
  const std::string piece = random_bytes(kLargestPiece);
  const HttpsAnswer put =
      https_request(relay.url(), "PUT", "/v1/deck/inbox/1",
                    {{"Authorization", "Bearer " + device.device_token}}, piece);
  ASSERT_EQ(put.status, 201) << put.error << put.body;
  const long before = resident_kib(relay.pid());
  ASSERT_GT(before, 0);

  const std::string get =
      "GET /v1/pc/pieces/1 HTTP/1.1\r\nHost: x\r\n" + bearer(device.pc_token) + "\r\n";
  auto readers = hold_from(relay, addresses(4), 16, get, 4096);
  long peak = before;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, resident_kib(relay.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  expect_honest_service(relay, honest, 1);
  const HttpsAnswer whole = https_request(relay.url(), "GET", "/v1/pc/pieces/1",
                                          {{"Authorization", "Bearer " + device.pc_token}});
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body.size(), piece.size());
  EXPECT_TRUE(whole.body == piece) << "the piece's bytes, slice by slice";
  EXPECT_EQ(whole.header("x-piece-sha256"), sha256_hex(piece));
  peak = std::max(peak, resident_kib(relay.pid()));
  // Held whole, sixteen readers would take 256 MiB at the least.
  EXPECT_LT(peak - before, 128 * kMiB) << "resident KiB before " << before << ", peak " << peak;
  readers.clear();
  long after = resident_kib(relay.pid());
  for (const auto deadline = Clock::now() + std::chrono::seconds(20);
       Clock::now() < deadline && after - before > 32 * kMiB;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = resident_kib(relay.pid());
  }
  EXPECT_LT(after - before, 32 * kMiB) << "resident KiB before " << before << ", after " << after;
}

// A reader that takes its answer slowly finds little of it queued at the
// relay's end of the connection, so that the relay reads no more of the
// piece from the store and copies no more of it than that while the reader
// waits. Unbounded, Linux let one such answer queue 2.8 MiB at once, and 256
// readers held up everyone else's requests while the relay filled theirs.
TEST(RelayBudgets, ASlowReaderHasLittleOfItsAnswerQueued) {
  RelayProcess relay(budget_relay());
  const LinkedDevice device = link_test_device(relay.url());
  const std::string piece = random_bytes(4 * 1024 * 1024);
  ASSERT_EQ(https_request(relay.url(), "PUT", "/v1/deck/inbox/1",
                          {{"Authorization", "Bearer " + device.device_token}}, piece)
                .status,
            201);
  HeldConnection reader(relay.port(), HeldOptions{nullptr, "", 4096});
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.send("GET /v1/pc/pieces/1 HTTP/1.1\r\nHost: x\r\n" + bearer(device.pc_token) +
                          "\r\n"));
  // The relay fills what it may at once; the queue is watched for a while.
  long most = -1;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, queued_for_peer(relay.port(), reader.local_port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(most, 0) << "the answer is on its way";
  EXPECT_LT(most, 512 * 1024) << "bytes queued for the reader";
  reader.read_some(4096);
  EXPECT_EQ(reader.received().substr(0, 12), "HTTP/1.1 200");
}

// A reader slower than the minimum rate is cut off and counted as slow; a
// reader fast enough but not done by the answer's deadline is cut off at it.
// The relay counts what it hands to the system, whose buffers at both ends
// take some of the answer at once: the rate's window is longer than their
// draining.
TEST(RelayBudgets, SlowAndEndlessReadersAreCutOff) {
  struct Reader {
    const char* what;
    std::vector<std::string> flags;
    std::size_t bytes_each_100ms;
    int receive_buffer;  // small, so that the piece stays at the relay
    const char* counted;
  };
  const Reader cases[] = {
      {"a reader of 1 KiB/s",
       {"--rate-grace", "1s", "--rate-window", "1s"},
       100,
       4096,
       R"(ferrolt_relay_refusals_total{limit="slow"})"},
      {"a reader of up to 640 KiB/s",
       {"--min-answer-rate", "0", "--answer-deadline", "2s"},
       64 * 1024,
       256 * 1024,
       R"(ferrolt_relay_refusals_total{limit="deadline"})"},
  };
  for (const Reader& reader : cases) {
    SCOPED_TRACE(reader.what);
    RelayProcess relay(budget_relay(reader.flags));
    const LinkedDevice device = link_test_device(relay.url());
    const LinkedDevice honest = link_test_device(relay.url());
    const std::string piece = random_bytes(kLargestPiece);
    ASSERT_EQ(https_request(relay.url(), "PUT", "/v1/deck/inbox/1",
                            {{"Authorization", "Bearer " + device.device_token}}, piece)
                  .status,
              201);
    HeldConnection connection(relay.port(), HeldOptions{nullptr, "", reader.receive_buffer});
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("GET /v1/pc/pieces/1 HTTP/1.1\r\nHost: x\r\n" +
                                bearer(device.pc_token) + "\r\n"));
    // Reads at its pace until the relay counts it cut off (a hang guard
    // bounds the wait), then takes what was still on its way.
    bool counted = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60);
         !counted && Clock::now() < deadline;) {
      connection.read_some(reader.bytes_each_100ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      counted = metric(relay, reader.counted) == 1;
    }
    EXPECT_TRUE(counted);
    const std::string received = connection.answer(std::chrono::seconds(60));
    EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 200");
    EXPECT_LT(received.size(), piece.size()) << "cut off before the end";
    expect_honest_service(relay, honest, 1);
  }
}

}  // namespace
}  // namespace ferrolt::test
