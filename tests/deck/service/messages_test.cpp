// The tool's texts for service answers, and the reading of answer bodies.
#include <gtest/gtest.h>

#include "service/service.h"

namespace ferrolt::service {
namespace {

const std::string domain = FERROLT_SERVICE_DOMAIN;

TEST(ServiceMessages, UnreachableNamesTheDomain) {
  EXPECT_EQ(
      service_unreachable_message(),
      "Could not reach " + domain + ". Trips wait on the Deck and are sent when it is online.");
}

// The status stays at 418 throughout, so the fallback text is the same in every case and the cases
// differ in their body alone.
TEST(ServiceErrorMessage, ShowsAShortMessageElseTheStatus) {
  const std::string with_status = domain + " answered with an error (418).";
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string text;
  };
  // A message is shown up to 299 bytes. An empty one still counts as a message and gives empty
  // text, not the status. A message of another type, or a body that is no object, falls back to
  // the status.
  const Case cases[] = {
      {"message", {{"message", "Slow down."}}, "Slow down."},
      {"empty message", {{"message", ""}}, ""},
      {"299 bytes", {{"message", std::string(299, 'm')}}, std::string(299, 'm')},
      {"300 bytes", {{"message", std::string(300, 'm')}}, with_status},
      // Bytes count, not characters: 150 two-byte characters are 300 bytes.
      {"300 bytes of UTF-8",
       {{"message",
         [] {
           std::string text;
           for (int i = 0; i < 150; ++i) text += "\xC3\xA9";
           return text;
         }()}},
       with_status},
      {"number", {{"message", 5}}, with_status},
      {"array body", nlohmann::json::array({"message"}), with_status},
      {"string body", "message", with_status},
      {"null body", nullptr, with_status},
      {"other member", {{"error", "x"}}, with_status},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_error_message(418, c.body), c.text) << c.name;
  }
}

TEST(ReadBodyJson, OneValueWithTrailingWhiteSpace) {
  struct Case {
    std::string body;
    nlohmann::json value;
  };
  // Null stands for a body that cannot be read: a second value or stray text after the first,
  // nothing at all, or a byte such as 0xFF that is not valid UTF-8.
  const Case cases[] = {
      {"{\"a\":1}", {{"a", 1}}}, {" {\"a\":1} \r\n\t", {{"a", 1}}},
      {"[1,2]", {1, 2}},         {"{\"a\":1} x", nullptr},
      {"{}{}", nullptr},         {"", nullptr},
      {"not json", nullptr},     {"\"\xFF\"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_body_json(Answer{200, c.body}), c.value) << c.body;
  }
}

TEST(ReadBodyJson, AFailedOrOversizedBodyIsNoJson) {
  // The true marks the body as failed, and its JSON is not used although it is complete.
  EXPECT_EQ(read_body_json(Answer{400, "{\"message\":\"x\"}", true}), nullptr);
  // Exactly 10 MiB is still read.
  // Built by appending, which GCC 12 does not misjudge as an impossible copy.
  std::string big = "7";
  // One digit and 10485759 spaces make 10485760 bytes. The spaces count towards the limit, but as
  // trailing white space they leave the value 7 unchanged.
  big.append(10485760 - 1, ' ');
  EXPECT_EQ(read_body_json(Answer{400, big}), 7);
  big.push_back(' ');
  EXPECT_EQ(read_body_json(Answer{400, big}), nullptr);
}

}  // namespace
}  // namespace ferrolt::service
