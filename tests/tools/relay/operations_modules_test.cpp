// The relay's limit and operations modules on their own: client addresses
// and trusted proxies, the PROXY header, token buckets, the connection cap,
// the metrics exposition, the certificate reloader and the purger.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "admin/certificate_reloader.h"
#include "admin/metrics.h"
#include "admin/purger.h"
#include "exposition.h"
#include "limits/client_address.h"
#include "limits/proxy_protocol.h"
#include "limits/rate_limit.h"
#include "limits/request_limits.h"
#include "relay_process.h"
#include "support.h"

namespace ferrolt::relay {
namespace {

// Turns a literal into an address for the tables below. A typo in a literal throws and names the
// text, where dereferencing the empty optional would be undefined.
IpAddress ip(const std::string& text) {
  const std::optional<IpAddress> parsed = IpAddress::parse(text);
  if (!parsed) throw std::runtime_error("bad address in test: " + text);
  return *parsed;
}

TEST(ClientAddress, ParsesOnlyPlainAddresses) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // mapped counts as IPv4
      {"::1", "::1"},
      {"192.0.2.1:80", nullptr},
      {"[192.0.2.1]", nullptr},
      {"0x7f.1", nullptr},
      {"127.1", nullptr},
      {"010.0.0.1", nullptr},
      {" 192.0.2.1", nullptr},
      {"", nullptr},
      {"unknown", nullptr},
      {"2001:db8::1%eth0", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<IpAddress> parsed = IpAddress::parse(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
      // ends the test, so later rows are not run.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text(), c.expected) << c.text;
    }
  }
}

TEST(ClientAddress, CidrBlocksMatchTheirPrefixOnly) {
  struct Case {
    const char* block;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.129", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},  // a mapped block is not taken as IPv4
  };
  for (const Case& c : cases) {
    const std::optional<Cidr> block = Cidr::parse(c.block);
    if (!block) {
      // A prefix past 32 on what became an IPv4 base is refused; that is the mapped case.
      EXPECT_FALSE(c.inside) << c.block;
      continue;
    }
    EXPECT_EQ(block->contains(ip(c.address)), c.inside) << c.block << " " << c.address;
  }
  // Refused are prefixes wider than the family (33 for IPv4, 129 for IPv6), an empty, signed or
  // zero-padded prefix, a second slash and a missing base address.
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129", "10.0.0.0/-1", "10.0.0.0/8/8", "/8"}) {
    EXPECT_FALSE(Cidr::parse(bad)) << bad;
  }
}

// The key under which a client's use is counted. IPv6 addresses are cut to the prefix, so hosts
// that differ only in the lower bits share one key; IPv4, mapped or not, keeps the whole address
// and ignores the prefix argument.
TEST(ClientAddress, LimitsKeyIpv6ByItsPrefixAndIpv4ByItsAddress) {
  struct Case {
    const char* address;
    int prefix;
    const char* key;
  };
  // The /57 row shows a cut inside a group: three whole groups take 48 bits and 9 remain for the
  // fourth. 00ff masked with ff80 leaves 0080, hence 2001:db8:7:80::/57. With /1 just the top bit
  // is kept, which is 0 in 2001, so the network is ::/1.
  const Case cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"2001:db8:7:0:1:2:3:4", 64, "2001:db8:7::/64"},
      {"2001:db8:7:0:ffff:ffff:ffff:ffff", 64, "2001:db8:7::/64"},
      {"2001:db8:7:1::1", 64, "2001:db8:7:1::/64"},
      {"2001:db8:7:1::1", 48, "2001:db8:7::/48"},
      {"2001:db8:7:ff::1", 57, "2001:db8:7:80::/57"},
      {"2001:db8::1", 128, "2001:db8::1/128"},
      {"2001:db8::1", 1, "::/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_key(ip(c.address), c.prefix), c.key) << c.address << " /" << c.prefix;
  }
}

TEST(ClientAddress, OnlyATrustedPeerNamesTheClient) {
  TrustedProxies proxies;
  proxies.add(*Cidr::parse("127.0.0.1"));
  proxies.add(*Cidr::parse("10.0.0.0/8"));
  struct Case {
    const char* peer;
    // One element per header value; several values are read as one joined list, in order. The
    // views point at string literals, which outlive the table.
    std::vector<std::string_view> forwarded;
    const char* client;
  };
  const Case cases[] = {
      // An untrusted peer is the client, whatever it claims.
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      // The right-most address that is not a trusted proxy; the rest is the client's own say.
      {"127.0.0.1", {"192.0.2.66, 198.51.100.1, 10.1.1.1"}, "198.51.100.1"},
      {"127.0.0.1", {"192.0.2.66", "198.51.100.1,10.1.1.1"}, "198.51.100.1"},
      {"127.0.0.1", {"10.2.2.2, 10.1.1.1"}, "10.2.2.2"},
      // Rubbish ends the walk at the last hop that is known.
      {"127.0.0.1", {"198.51.100.1, garbage"}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1, garbage, 10.1.1.1"}, "10.1.1.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"::ffff:127.0.0.1", {"2001:db8::5"}, "2001:db8::5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxies.client_from_forwarded(ip(c.peer), c.forwarded).text(), c.client)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
  }
  // With no proxies configured even loopback is not trusted, so the header has no effect and the
  // peer is the client.
  TrustedProxies none;
  EXPECT_EQ(none.client_from_forwarded(ip("127.0.0.1"), {"198.51.100.1"}).text(), "127.0.0.1");
}

// Builds a binary PROXY header: 12 signature bytes, a byte with version 2 in the high half and the
// command in the low half, the family byte and a two-byte length, 16 bytes in all, followed by the
// block. Callers can pass a block that does not fit the family, which the refusal rows rely on.
std::string v2_header(uint8_t command, uint8_t family, const std::string& block) {
  // The explicit 12 is needed because the fifth signature byte is zero; built from the bare
  // literal, the string would stop after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(family);
  // The length goes out high byte first. A block of 2000 bytes gives 07 d0, one of 12 gives 00 0c.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xff);
  return header + block;
}

// The function under test sees the bytes received so far and gives one of four answers: no header,
// wait for more, a whole header, or refuse. For a whole header, length covers the header alone, so
// what follows it, here the start of TLS, is left for the next reader.
TEST(ProxyProtocol, ReadsHeadersStrictly) {
  // Two four-byte addresses and two two-byte ports. The length is given because the block contains
  // zero bytes, and a plain literal would end at the first of them.
  const std::string v4_block = std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x12\x34\x01\xbb", 12);
  // Two 16-byte addresses and two ports make 36 bytes. Only the source is filled in, as
  // 2001:db8::9; the destination and ports stay zero.
  std::string v6_block(36, '\0');
  v6_block[0] = '\x20';
  v6_block[1] = '\x01';
  v6_block[2] = '\x0d';
  v6_block[3] = '\xb8';
  v6_block[15] = '\x09';
  struct Case {
    std::string bytes;
    ConnectionStart kind;
    std::size_t length;
    const char* source;  // nullptr: none named
  };
  // The first byte, 0x16, marks a TLS handshake record. Neither header form begins with it, so it
  // is enough to answer NoHeader.
  const std::string tls_hello = "\x16\x03\x01\x02\x00";
  const std::string v1 = "PROXY TCP4 198.51.100.7 127.0.0.1 4660 443\r\n";
  // Binary lengths are 16 plus the declared block: 28 for IPv4, 52 for IPv6, 32 with a four-byte
  // extension. Command 0 names no source even when addresses are present, yet its block still
  // counts in the length. NeedMore and Invalid differ by what is declared: 20 bytes of a 28-byte
  // header may still be completed, while a header declaring an 8-byte IPv4 block can't be. An
  // overlong line or block is Invalid too, so that the caller does not go on waiting for its end.
  const Case cases[] = {
      {tls_hello, ConnectionStart::NoHeader, 0, nullptr},
      {"GET / HTTP/1.1\r\n", ConnectionStart::NoHeader, 0, nullptr},
      {"", ConnectionStart::NeedMore, 0, nullptr},
      {"PRO", ConnectionStart::NeedMore, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660", ConnectionStart::NeedMore, 0, nullptr},
      {v1 + tls_hello, ConnectionStart::ProxyHeader, v1.size(), "198.51.100.7"},
      {"PROXY TCP6 2001:db8::9 ::1 4660 443\r\n", ConnectionStart::ProxyHeader, 37, "2001:db8::9"},
      {"PROXY UNKNOWN\r\n", ConnectionStart::ProxyHeader, 15, nullptr},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ConnectionStart::ProxyHeader, 35, nullptr},
      {"PROXY UNKNOWN \n\r\n", ConnectionStart::Invalid, 0, nullptr},
      // The text form, broken in each way a parser may be lenient about.
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660 443\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660 443\rX", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4  198.51.100.7 127.0.0.1 4660 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660 443 \r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 04660 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 65536 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 2001:db8::9 ::1 4660 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP6 198.51.100.7 127.0.0.1 4660 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP6 ::ffff:198.51.100.7 ::1 4660 443\r\n", ConnectionStart::ProxyHeader, 45,
       "198.51.100.7"},
      {"PROXY UDP4 198.51.100.7 127.0.0.1 4660 443\r\n", ConnectionStart::Invalid, 0, nullptr},
      {std::string("PROXY TCP4 198.51.100.7 127.0.0.1 4660 443\0\r\n", 45),
       ConnectionStart::Invalid, 0, nullptr},
      {"PROXY " + std::string(200, '1'), ConnectionStart::Invalid, 0, nullptr},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660 " + std::string(80, '4') + "\r\n",
       ConnectionStart::Invalid, 0, nullptr},
      // The binary form.
      {v2_header(1, 0x11, v4_block) + tls_hello, ConnectionStart::ProxyHeader, 28, "198.51.100.7"},
      {v2_header(1, 0x21, v6_block), ConnectionStart::ProxyHeader, 52, "2001:db8::9"},
      {v2_header(1, 0x11, v4_block + std::string("\x04\x00\x01X", 4)), ConnectionStart::ProxyHeader,
       32, "198.51.100.7"},  // with an extension after the addresses
      {v2_header(0, 0x00, ""), ConnectionStart::ProxyHeader, 16, nullptr},  // LOCAL
      {v2_header(0, 0x11, v4_block), ConnectionStart::ProxyHeader, 28, nullptr},
      {v2_header(1, 0x00, ""), ConnectionStart::ProxyHeader, 16, nullptr},
      {v2_header(1, 0x11, v4_block).substr(0, 20), ConnectionStart::NeedMore, 0, nullptr},
      {v2_header(1, 0x11, v4_block).substr(0, 9), ConnectionStart::NeedMore, 0, nullptr},
      {v2_header(1, 0x11, v4_block.substr(0, 8)), ConnectionStart::Invalid, 0, nullptr},
      {v2_header(1, 0x21, v4_block), ConnectionStart::Invalid, 0, nullptr},
      {v2_header(1, 0x12, v4_block), ConnectionStart::Invalid, 0, nullptr},  // UDP
      {v2_header(1, 0x31, std::string(216, 'u')), ConnectionStart::Invalid, 0, nullptr},
      {v2_header(2, 0x11, v4_block), ConnectionStart::Invalid, 0, nullptr},
      {v2_header(1, 0x11, std::string(2000, 'x')), ConnectionStart::Invalid, 0, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    const ConnectionStartInfo info = examine_connection_start(c.bytes);
    EXPECT_EQ(info.kind, c.kind) << "case " << index;
    if (info.kind == ConnectionStart::ProxyHeader) {
      // Length and source are compared for whole headers only; in the other rows the 0 and nullptr
      // are fillers.
      EXPECT_EQ(info.length, c.length) << "case " << index;
      if (c.source == nullptr) {
        EXPECT_FALSE(info.source) << "case " << index;
      } else {
        ASSERT_TRUE(info.source) << "case " << index;
        EXPECT_EQ(info.source->text(), c.source) << "case " << index;
      }
    }
    ++index;
  }
  // A version 2 header whose second byte arrives late must not be taken for TLS.
  const std::string v2 = v2_header(1, 0x11, v4_block);
  // TCP may deliver a header in pieces of any size, so every proper prefix is tried: cuts 1 to 27
  // of the 28 bytes.
  for (std::size_t cut = 1; cut < v2.size(); ++cut) {
    EXPECT_EQ(examine_connection_start(v2.substr(0, cut)).kind, ConnectionStart::NeedMore) << cut;
  }
  // The last cut ends in a carriage return with the line feed still to come, which must wait and
  // not be refused.
  for (std::size_t cut = 1; cut < v1.size(); ++cut) {
    EXPECT_EQ(examine_connection_start(v1.substr(0, cut)).kind, ConnectionStart::NeedMore) << cut;
  }
}

// take() returns nothing when a token was granted and the seconds to wait when it was not, so
// EXPECT_FALSE means admitted. Time is passed in by the caller, which lets the test move the clock
// without sleeping.
TEST(TokenBuckets, BurstThenRateThenRefill) {
  const LimitClock::time_point start{};
  TokenBuckets buckets(60, 5);  // one a second, five at once
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(buckets.take("a", start)) << i;
  const auto wait = buckets.take("a", start);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->count(), 1);
  EXPECT_FALSE(buckets.take("b", start)) << "another key has its own bucket";
  // At sixty a minute one second earns one token: this take uses it, and the next at the same
  // instant is refused.
  EXPECT_FALSE(buckets.take("a", start + std::chrono::seconds(1)));
  EXPECT_TRUE(buckets.take("a", start + std::chrono::seconds(1)));
  // Long idle refills to the burst, no further.
  const auto later = start + std::chrono::hours(1);
  // An hour would earn 3600 tokens, but the bucket holds five, so the sixth take at this instant
  // fails.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(buckets.take("a", later)) << i;
  EXPECT_TRUE(buckets.take("a", later));
}

// An empty bucket at ten a minute needs six seconds for a token. After five seconds it holds 5/6
// of one and still refuses; after twelve it has earned two. The last take also shows that a
// refusal costs nothing: had the two refused takes each used up a token, none would be left.
TEST(TokenBuckets, RetryAfterCoversTheWait) {
  const LimitClock::time_point start{};
  TokenBuckets link(10, 10);  // ten a minute: one every six seconds
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(link.take("x", start));
  const auto wait = link.take("x", start);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->count(), 6);
  EXPECT_TRUE(link.take("x", start + std::chrono::seconds(5)));
  EXPECT_FALSE(link.take("x", start + std::chrono::seconds(12)));
}

// The third constructor argument bounds how many keys are kept. The flood uses 20000 distinct
// keys, one per millisecond, against a bound of 1024. Dropping a bucket that has refilled to its
// burst loses nothing, since a new bucket starts full as well.
TEST(TokenBuckets, MemoryStaysBounded) {
  const LimitClock::time_point start{};
  TokenBuckets buckets(60, 2, 1024);
  for (int i = 0; i < 20000; ++i) {
    buckets.take("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                 start + std::chrono::milliseconds(i));
  }
  EXPECT_LE(buckets.size(), 1024u);
  // A key in use right now survives eviction by a flood of new ones.
  const auto now = start + std::chrono::seconds(30);
  // Two takes use up the burst of two, and all later calls pass the same instant, so nothing
  // refills. The final take is refused only if this bucket survived the 500 new keys; one made
  // afresh would hold two tokens and admit it.
  buckets.take("busy", now);
  buckets.take("busy", now);
  for (int i = 0; i < 500; ++i) buckets.take("new" + std::to_string(i), now);
  EXPECT_TRUE(buckets.take("busy", now)) << "the busy key kept its empty bucket";
}

// A slot is held by its object: destroying it or calling release() gives the place back. The cap
// is declared before its slots, so on leaving the scope the slots go first and never outlive the
// cap they report to.
TEST(ConnectionCap, HoldsPerKeyAndFreesOnRelease) {
  ConnectionCap cap(2);
  std::optional<ConnectionCap::Slot> a = cap.acquire("a");
  std::optional<ConnectionCap::Slot> b = cap.acquire("a");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(cap.acquire("a"));
  // The returned slot is a temporary that dies at the end of this statement, which is why the
  // count for "b" is back to 0 on the next line.
  EXPECT_TRUE(cap.acquire("b"));
  EXPECT_EQ(cap.count("b"), 0) << "a slot not kept is released at once";
  a.reset();
  EXPECT_EQ(cap.count("a"), 1);
  std::optional<ConnectionCap::Slot> c = cap.acquire("a");
  ASSERT_TRUE(c);
  // Moving leaves the source slot empty. Destroying it through c.reset() must not give the place
  // back a second time: the count stays 2, one for b and one for moved.
  ConnectionCap::Slot moved = std::move(*c);
  c.reset();
  EXPECT_EQ(cap.count("a"), 2) << "a moved slot is still held";
  moved.release();
  b.reset();
  EXPECT_EQ(cap.count("a"), 0);
  // A cap of 0 means no limit, but the slots are still counted. The vector moves them about as it
  // grows, so a count of exactly 100 also shows that moves neither lose nor double a place.
  ConnectionCap unlimited(0);
  std::vector<ConnectionCap::Slot> many;
  for (int i = 0; i < 100; ++i) many.push_back(*unlimited.acquire("x"));
  EXPECT_EQ(unlimited.count("x"), 100);
}

// Link attempts pass two checks: a bucket inside this object and a count per clock minute obtained
// through the callback, which other nodes share. A rate of 0 switches the request limit off, so
// refusals here come from the link rate alone. Both link routes draw on the same allowance.
TEST(RequestLimits, LinkRateIsPerAddressAndShared) {
  LimitSettings settings;
  settings.link_rate = 3;
  settings.request_rate = 0;
  // Stands in for the store that the nodes share. Both RequestLimits objects refer to it through
  // their callbacks, so it is declared before them and outlives them.
  std::map<std::string, int64_t> shared_counts;
  RequestLimits limits(settings, [&](const std::string& key, int64_t window, int64_t) {
    return Result<int64_t>(++shared_counts[key + "@" + std::to_string(window)]);
  });
  // The fixed monotonic time drives the buckets and keeps them from refilling during the test; the
  // wall time below selects the minute of the shared count.
  const LimitClock::time_point now{};
  const int64_t wall = 1'700'000'050'000;  // 10 s into a minute
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limits.admit(MetricRoute::DeckPair, ip("192.0.2.1"), wall, now)) << i;
  }
  const std::optional<LimitRefusal> refused =
      limits.admit(MetricRoute::PcLink, ip("192.0.2.1"), wall, now);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->limit, Limit::LinkRate);
  EXPECT_GE(refused->retry_after_seconds, 1);
  EXPECT_NE(refused->message.find("Try again"), std::string::npos);
  // The first try of this address, which leaves its shared count at 1 for the second node below.
  EXPECT_FALSE(limits.admit(MetricRoute::PcLink, ip("192.0.2.2"), wall, now));
  EXPECT_FALSE(limits.admit(MetricRoute::DeckInbox, ip("192.0.2.1"), wall, now))
      << "other requests are not link attempts";

  // Another node has already counted this address's tries: the shared count refuses.
  RequestLimits other_node(settings, [&](const std::string& key, int64_t window, int64_t) {
    return Result<int64_t>(++shared_counts[key + "@" + std::to_string(window)]);
  });
  const std::optional<LimitRefusal> shared =
      other_node.admit(MetricRoute::DeckPair, ip("192.0.2.2"), wall + 1000, now);
  EXPECT_FALSE(shared) << "two tries so far";
  EXPECT_FALSE(other_node.admit(MetricRoute::DeckPair, ip("192.0.2.2"), wall + 1000, now));
  const std::optional<LimitRefusal> fourth =
      other_node.admit(MetricRoute::DeckPair, ip("192.0.2.2"), wall + 1000, now);
  ASSERT_TRUE(fourth);
  // The call was made at 11 s into the minute: 60 - 11 = 49.
  EXPECT_EQ(fourth->retry_after_seconds, 49) << "until the minute window ends";
}

// No shared counter is passed and the link rate is off, leaving the request bucket alone. The four
// inbox calls empty it and the fifth, on another route, is refused, so a client has one bucket for
// all such requests and not one per route.
TEST(RequestLimits, RequestRateHasItsBurst) {
  LimitSettings settings;
  settings.link_rate = 0;
  settings.request_rate = 60;
  settings.request_burst = 4;
  RequestLimits limits(settings, {});
  const LimitClock::time_point now{};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limits.admit(MetricRoute::DeckInbox, ip("::1"), 0, now));
  const std::optional<LimitRefusal> refused =
      limits.admit(MetricRoute::PcPieces, ip("::1"), 0, now);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->limit, Limit::RequestRate);
  EXPECT_EQ(refused->retry_after_seconds, 1);
  // The bucket for ::1 is empty at this instant, yet link attempts pass: they are not charged to
  // the request rate.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limits.admit(MetricRoute::DeckPair, ip("::1"), 0, now));
}

// Samples are looked up with at(), which throws if a series is missing, so each check proves both
// presence and value. The status 999 is no real code and must come out as "other", while 404 keeps
// its own series; otherwise the "other" count would be 2.
TEST(Metrics, RendersAParsableExposition) {
  Metrics metrics;
  metrics.count_request(MetricRoute::DeckInbox, 201, std::chrono::milliseconds(3));
  metrics.count_request(MetricRoute::DeckInbox, 201, std::chrono::milliseconds(30));
  metrics.count_request(MetricRoute::DeckInbox, 507, std::chrono::seconds(20));
  metrics.count_request(MetricRoute::Other, 404, std::chrono::microseconds(10));
  metrics.count_request(MetricRoute::Other, 999, std::chrono::microseconds(10));
  metrics.count_refusal(Limit::LinkRate);
  metrics.count_store_error();
  metrics.connection_opened();
  metrics.connection_opened();
  metrics.connection_closed();
  metrics.count_purged(Purged::LinkAttempts, 7);
  const std::map<std::string, double> samples =
      test::parse_exposition(metrics.render(int64_t{3}, int64_t{4096}));
  EXPECT_EQ(samples.at(R"(ferrolt_relay_requests_total{route="deck_inbox",status="201"})"), 2);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_requests_total{route="deck_inbox",status="507"})"), 1);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_requests_total{route="other",status="other"})"), 1);
  // Buckets are cumulative. Of 3 ms, 30 ms and 20 s, the first falls under 0.005, the first two
  // under 0.05 and still under 10, and the 20 s request shows up in +Inf alone. The sum is 0.003 +
  // 0.03 + 20 = 20.033.
  EXPECT_EQ(
      samples.at(R"(ferrolt_relay_request_duration_seconds_bucket{route="deck_inbox",le="0.005"})"),
      1);
  EXPECT_EQ(
      samples.at(R"(ferrolt_relay_request_duration_seconds_bucket{route="deck_inbox",le="0.05"})"),
      2);
  EXPECT_EQ(
      samples.at(R"(ferrolt_relay_request_duration_seconds_bucket{route="deck_inbox",le="10"})"),
      2);
  EXPECT_EQ(
      samples.at(R"(ferrolt_relay_request_duration_seconds_bucket{route="deck_inbox",le="+Inf"})"),
      3);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_request_duration_seconds_count{route="deck_inbox"})"), 3);
  EXPECT_NEAR(samples.at(R"(ferrolt_relay_request_duration_seconds_sum{route="deck_inbox"})"),
              20.033, 1e-9);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_refusals_total{limit="link_rate"})"), 1);
  // No connection was refused, but the series is there with 0, so a scraper sees it before the
  // first refusal.
  EXPECT_EQ(samples.at(R"(ferrolt_relay_refusals_total{limit="connections"})"), 0);
  EXPECT_EQ(samples.at("ferrolt_relay_store_errors_total"), 1);
  EXPECT_EQ(samples.at("ferrolt_relay_open_connections"), 1);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_purged_total{what="link_attempts"})"), 7);
  EXPECT_EQ(samples.at("ferrolt_relay_pieces_waiting"), 3);
  EXPECT_EQ(samples.at("ferrolt_relay_waiting_bytes"), 4096);
  // Without the store's figures the gauges are declared and absent.
  const std::map<std::string, double> without = test::parse_exposition(metrics.render({}, {}));
  EXPECT_FALSE(without.count("ferrolt_relay_waiting_bytes"));
}

// Quote, backslash and newline are the characters the exposition format needs escaped in a label
// value. A raw quote would end the value and a raw newline the whole sample line.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(escape_label_value("plain"), "plain");
}

// Paths map onto a fixed set of labels, with piece numbers dropped, so clients can't create new
// time series by asking for new paths. The last row carries a quote, a brace and a newline; it
// maps to "other" and its text does not reach the output.
TEST(Metrics, RoutesAreAFixedSet) {
  struct Case {
    const char* path;
    const char* route;
  };
  const Case cases[] = {
      {"/v1/deck/pair", "deck_pair"},
      {"/v1/deck/poll", "deck_poll"},
      {"/v1/deck/inbox/17", "deck_inbox"},
      {"/v1/deck/status", "deck_status"},
      {"/v1/pc/link", "pc_link"},
      {"/v1/pc/pieces", "pc_pieces"},
      {"/v1/pc/pieces/3", "pc_piece"},
      {"/v1/pc/pieces/3/ack", "pc_ack"},
      {"/v1/pc/pieces/3/x", "other"},
      {"/v1/pc/photos", "pc_photos"},
      {"/v1/pc/status", "pc_status"},
      {"/test/rules", "test_control"},
      {"/metrics", "other"},
      {"/v1/deck/pair/", "other"},
      {"/\"}\nevil 1", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(route_name(route_of(c.path)), c.route) << c.path;
}

// Eight threads add 1000 requests each to the same series. The total must be exactly 8000, since
// an update lost between threads would leave it lower. The threads are joined first, so the
// rendering sees all of their counts.
TEST(Metrics, CountsFromManyThreads) {
  Metrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        metrics.count_request(MetricRoute::PcAck, 204, std::chrono::microseconds(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto samples = test::parse_exposition(metrics.render({}, {}));
  EXPECT_EQ(samples.at(R"(ferrolt_relay_requests_total{route="pc_ack",status="204"})"), 8000);
  EXPECT_EQ(samples.at(R"(ferrolt_relay_request_duration_seconds_count{route="pc_ack"})"), 8000);
}

std::string pki(const std::string& name) {
  return test::test_pki() + "/" + name;
}

// Returns the issuer of the certificate that the server side presents, or a short text when there
// is none. The test pairs come from different CAs, so the issuer tells which pair is in use.
std::string subject_of_served(SSL_CTX* server_ctx) {
  // A handshake over a socket pair, the server side with `server_ctx`.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  // A client context does not verify its peer by default, so the handshake completes although the
  // test CA is unknown to it.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  SSL_set_fd(client, fds[0]);
  SSL_set_fd(server, fds[1]);
  // Each side blocks until the other has answered, so the server's half runs on a thread of its
  // own. The lambda refers to a local variable and must be joined before this function returns.
  std::thread accept([&] { SSL_accept(server); });
  std::string issuer = "no certificate";
  if (SSL_connect(client) == 1) {
    // The get1 call hands over a reference that X509_free returns, and the name is allocated by
    // OpenSSL because no buffer was passed, hence OPENSSL_free.
    if (X509* peer = SSL_get1_peer_certificate(client)) {
      char* name = X509_NAME_oneline(X509_get_issuer_name(peer), nullptr, 0);
      issuer = name;
      OPENSSL_free(name);
      X509_free(peer);
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  // If the client's handshake failed, the server may still be reading. The shutdown above ends
  // that read, without which this join could wait for ever.
  accept.join();
  // SSL_set_fd leaves the descriptors with the caller, so SSL_free does not close them and they
  // are closed separately below.
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  ::close(fds[0]);
  ::close(fds[1]);
  return issuer;
}

// One context serves throughout. After attach() its handshakes use the pair that the reloader
// holds, so a successful reload shows without making a new context, and a failed one must leave
// the earlier pair in use. Real handshakes check both.
TEST(CertificateReloader, SwapsOnlyAGoodPair) {
  test::TempDir dir;
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  test::write_file(cert, *test::read_file(pki("server.pem")));
  test::write_file(key, *test::read_file(pki("server.key")));
  auto reloader = CertificateReloader::open(cert, key);
  ASSERT_TRUE(reloader) << reloader.error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE((*reloader)->attach(ctx));
  EXPECT_NE(subject_of_served(ctx).find("Ferrolt test CA"), std::string::npos);

  struct Broken {
    const char* what;
    std::string cert;
    std::string key;
  };
  const std::string good_cert = *test::read_file(pki("other-server.pem"));
  const std::string good_key = *test::read_file(pki("other-server.key"));
  // Both files of the first row are valid on their own and only fail to match. In the last row the
  // leading certificate is good, but the broken one after it must still fail the whole reload.
  const Broken broken[] = {
      {"a key of another pair", good_cert, *test::read_file(pki("server.key"))},
      {"a cut certificate", good_cert.substr(0, good_cert.size() / 2), good_key},
      {"an empty key", good_cert, ""},
      {"a certificate chain with rubbish after it",
       good_cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good_key},
  };
  for (const Broken& b : broken) {
    test::write_file(cert, b.cert);
    test::write_file(key, b.key);
    const Status reloaded = (*reloader)->reload();
    EXPECT_FALSE(reloaded) << b.what;
    EXPECT_NE(subject_of_served(ctx).find("Ferrolt test CA"), std::string::npos) << b.what;
  }
  ::unlink(cert.c_str());
  // Only the certificate is gone; the key file is the good one written for the last row.
  EXPECT_FALSE((*reloader)->reload()) << "a missing file";

  // Both files are replaced before reload() is called, because a reload between the two writes
  // would find a mismatched pair.
  test::write_file(cert, good_cert);
  test::write_file(key, good_key);
  const Status reloaded = (*reloader)->reload();
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_NE(subject_of_served(ctx).find("Another test CA"), std::string::npos);
  SSL_CTX_free(ctx);

  // The certificate on disk is now that of the other pair. At the start there is no earlier pair
  // to fall back on, so open() itself fails.
  test::write_file(key, *test::read_file(pki("server.key")));
  EXPECT_FALSE(CertificateReloader::open(cert, key)) << "a mismatched pair at the start";
}

// A round calls each task with the batch size again and again until it returns less than a full
// batch. From 25 rows in batches of 10 come 10, 10 and 5, and the 5 ends the round. The failing
// task beside it must neither stop the purger nor hold up the other task.
TEST(Purger, RunsBatchesUntilATaskRunsDry) {
  // The purger runs the tasks on another thread while this one waits, hence the atomics. They are
  // declared before the purger because its tasks refer to them.
  std::atomic<int64_t> left{25};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> reported{0};
  std::atomic<int64_t> failing_calls{0};
  std::vector<PurgeTask> tasks;
  tasks.push_back({"rows",
                   [&](int64_t, int64_t batch) {
                     ++calls;
                     const int64_t n = std::min(batch, left.load());
                     left -= n;
                     return Result<int64_t>(n);
                   },
                   [&](int64_t n) { reported += n; }});
  tasks.push_back({"broken",
                   [&](int64_t, int64_t) {
                     ++failing_calls;
                     return Result<int64_t>(fail("the store is away"));
                   },
                   {}});
  // Rounds are 10 ms apart, with batches of 10 and a clock fixed at 0; the tasks ignore the time
  // they are given.
  Purger purger(std::move(tasks), std::chrono::milliseconds(10), 10, [] { return int64_t{0}; });
  purger.start();
  // Two rounds are needed to see the failing task called again. The wait ends after about 10 s at
  // the latest, and the assertion after stop() then reports the missing rounds.
  for (int i = 0; i < 2000 && purger.rounds() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  purger.stop();
  ASSERT_GE(purger.rounds(), 2);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(reported, 25);
  EXPECT_GE(calls, 4) << "10, 10, 5 in the first round, 0 in the next";
  EXPECT_GE(failing_calls, 2) << "a failing task is tried again next round";
}

}  // namespace
}  // namespace ferrolt::relay
