/*
 * Pins the stored text of the two records, Config and State, and the rules for reading it back.
 * The string tests compare serialized output byte for byte and feed the parsers texts that must
 * load or be refused. The file tests save and load inside a temporary folder and check defaults,
 * permission bits, the temporary file and the error text. The two fresh texts at the top are
 * shared: they serve as expected output, as a base to patch and as old file content.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.h"

namespace ferrolt {
namespace {

using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;
using namespace std::string_view_literals;

// Unset optional members are written as null, not left out, and no newline follows the closing
// brace. The save test compares a whole file with this text, so a newline added on saving would
// fail there too.
const char* const fresh_config =
    "{\n"
    "  \"device_id\": null,\n"
    "  \"token\": null,\n"
    "  \"pc_key\": null,\n"
    "  \"photos_off\": false\n"
    "}";

// Empty maps stay on one line as {}. The member order matters beyond looks: a state given as a
// JSON array is read by position in this same order.
const char* const fresh_state =
    "{\n"
    "  \"offsets\": {},\n"
    "  \"next_seq\": 0,\n"
    "  \"game_logs\": {},\n"
    "  \"pairing\": null,\n"
    "  \"last_upload_ms\": null,\n"
    "  \"last_error\": null,\n"
    "  \"photos\": {},\n"
    "  \"photos_since_ms\": null,\n"
    "  \"pc_photos\": null,\n"
    "  \"last_photo_ms\": null\n"
    "}";

TEST(StateLayout, FreshRecordsAreByteExact) {
  EXPECT_EQ(serialize_config(Config{}), fresh_config);
  EXPECT_EQ(serialize_state(State{}), fresh_state);
}

TEST(StateLayout, FullStateNestsOneLevelDeeperPerObject) {
  State state;
  // The keys are given out of order on purpose: the output must list "a" before "native/...", the
  // sorted order of a std::map. 18446744073709551615 is the largest uint64_t, which a signed
  // integer or a double could not carry exactly.
  state.offsets = {{"native/FerroltETS2-20261218.jsonl", 600}, {"a", 18446744073709551615u}};
  state.next_seq = -3;
  state.game_logs = {{"eut2", 1766000000000}};
  state.pairing = Pairing{"ABC123", "abcdefghijkl", std::string(43, 'p'), 42};
  state.last_upload_ms = 7;
  state.last_error = "tab\there \"quoted\" back\\slash \x01\x1f\x7f / caf\xC3\xA9 \b\f\n\r";
  state.photos = {{"eut2_1.png", PhotoSent{10, -1, "ab", 5}}};
  // Zero is a set value and must be written as 0; null is kept for an optional that holds nothing.
  state.photos_since_ms = 0;
  state.pc_photos = true;
  state.last_photo_ms = 9;
  const std::string expected =
      "{\n"
      "  \"offsets\": {\n"
      "    \"a\": 18446744073709551615,\n"
      "    \"native/FerroltETS2-20261218.jsonl\": 600\n"
      "  },\n"
      "  \"next_seq\": -3,\n"
      "  \"game_logs\": {\n"
      "    \"eut2\": 1766000000000\n"
      "  },\n"
      "  \"pairing\": {\n"
      "    \"lookup\": \"ABC123\",\n"
      "    \"secret\": \"abcdefghijkl\",\n"
      "    \"poll\": \"" +
      std::string(43, 'p') +
      "\",\n"
      "    \"created_ms\": 42\n"
      "  },\n"
      "  \"last_upload_ms\": 7,\n"
      "  \"last_error\": \"tab\\there \\\"quoted\\\" back\\\\slash \\u0001\\u001f\x7f / "
      "caf\xC3\xA9 \\b\\f\\n\\r\",\n"
      "  \"photos\": {\n"
      "    \"eut2_1.png\": {\n"
      "      \"size\": 10,\n"
      "      \"modified_ms\": -1,\n"
      "      \"sha256\": \"ab\",\n"
      "      \"sent\": 5\n"
      "    }\n"
      "  },\n"
      "  \"photos_since_ms\": 0,\n"
      "  \"pc_photos\": true,\n"
      "  \"last_photo_ms\": 9\n"
      "}";
  EXPECT_EQ(serialize_state(state), expected);
  // Reading the expected text back must give an equal record, so escapes, negative numbers and the
  // 64-bit limit survive the round trip as well.
  const auto back = parse_state(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

TEST(StateReading, MinimalStateTakesDefaultsAndSavesAllMembers) {
  const auto state = parse_state(R"({"offsets":{},"next_seq":5,"game_logs":{}})");
  ASSERT_TRUE(state);
  State expected;
  expected.next_seq = 5;
  EXPECT_EQ(*state, expected);
  std::string saved = fresh_state;
  // 13 is the length of "next_seq": 0 with its quotes, colon, space and digit, so the replacement
  // swaps the number and leaves the comma after it alone.
  saved.replace(saved.find("\"next_seq\": 0"), 13, "\"next_seq\": 5");
  EXPECT_EQ(serialize_state(*state), saved);
}

// Each text either loads (true) or is damaged (false).
struct ReadCase {
  // A string_view keeps its own length, so the cases with the sv suffix reach the parser with
  // their NUL byte inside. Without the suffix the text would end at that NUL and the case would
  // test a different input.
  std::string_view text;
  bool loads;
};

TEST(StateReading, AcceptsAndRejectsAsTheRulesSay) {
  // Integers must be written as integers: 1.0 and 1e2 are refused though their values are whole.
  // next_seq spans int64_t, offsets span uint64_t, and one step past either limit damages the
  // text. Arrays fill members by position: six to ten elements for the state, exactly four for a
  // pairing. Unknown members are skipped, yet bad UTF-8 inside one still fails the whole text.
  const ReadCase cases[] = {
      {R"({"offsets":{},"next_seq":5,"game_logs":{}})", true},
      {R"({"game_logs":{},"next_seq":5,"offsets":{}})", true},  // any order
      {R"({"offsets":{},"game_logs":{}})", false},              // next_seq required
      {R"({"offsets":{},"next_seq":5})", false},
      {R"({"next_seq":5,"game_logs":{}})", false},
      {R"({"offsets":{},"next_seq":5,"game_logs":{},"extra":[1,2]})", true},
      {R"({"offsets":{},"next_seq":5,"game_logs":{},"extra":{"deep":[[[[[[1]]]]]]}})", true},
      {R"({"offsets":{},"next_seq":5,"next_seq":5,"game_logs":{}})", false},  // repeated member
      {R"({"offsets":{},"next_seq":1.0,"game_logs":{}})", false},
      {R"({"offsets":{},"next_seq":1e2,"game_logs":{}})", false},
      {R"({"offsets":{},"next_seq":-9223372036854775808,"game_logs":{}})", true},
      {R"({"offsets":{},"next_seq":9223372036854775807,"game_logs":{}})", true},
      {R"({"offsets":{},"next_seq":9223372036854775808,"game_logs":{}})", false},
      {R"({"offsets":{},"next_seq":"5","game_logs":{}})", false},
      {R"({"offsets":{},"next_seq":null,"game_logs":{}})", false},
      {R"({"offsets":{"a":18446744073709551615},"next_seq":0,"game_logs":{}})", true},
      {R"({"offsets":{"a":18446744073709551616},"next_seq":0,"game_logs":{}})", false},
      {R"({"offsets":{"a":-1},"next_seq":0,"game_logs":{}})", false},
      {R"({"offsets":{"a":null},"next_seq":0,"game_logs":{}})", false},
      {R"({"offsets":null,"next_seq":0,"game_logs":{}})", false},
      {R"({"offsets":[],"next_seq":0,"game_logs":{}})", false},  // maps are objects only
      {R"({"offsets":{},"next_seq":0,"game_logs":{"eut2":-5}})", true},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pairing":null,"last_error":null})", true},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pairing":{"lookup":"a","secret":"b","poll":"c"}})",
       false},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pairing":["a","b","c",1]})", true},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pairing":["a","b","c",1,2]})", false},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"photos":null})", false},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"photos":{"p":[1,2,"h",1]}})", true},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"photos":{"p":{"size":1,"modified_ms":2,"sha256":"h"}}})",
       false},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pc_photos":1})", false},
      {R"({"offsets":{},"next_seq":0,"game_logs":{},"pc_photos":false})", true},
      {"[{},5,{},null,null,null]", true},
      {"[{},5,{}]", false},  // the first six elements are required
      {"[{},5,{},null,null,null,{},null,null,null]", true},
      {"[{},5,{},null,null,null,{},null,null,null,null]", false},
      {" \t\r\n{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}} \n", true},
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}{}", false},  // trailing text
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}x", false},
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}\0"sv, false},  // a NUL is no white space
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}} \0{}"sv, false},
      {"\xEF\xBB\xBF{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}", false},
      {"\f{\"offsets\":{},\"next_seq\":5,\"game_logs\":{}}", false},
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{},\"last_error\":\"\xFF\"}", false},
      {"{\"offsets\":{},\"next_seq\":5,\"game_logs\":{},\"x\":\"\xC3\"}", false},
      {R"({"offsets":{},"next_seq":5,"game_logs":{},"last_error":"\ud800"})", false},
      {R"({"offsets":{},"next_seq":5,"game_logs":{}/*c*/})", false},
      {"", false},
      {"null", false},
      {"5", false},
  };
  // The text is added to the failure message because the loop gives every case the same source
  // line.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_state(c.text).has_value(), c.loads) << c.text;
  }
}

TEST(StateReading, RepeatedMapKeyTakesTheLaterValue) {
  // Map keys follow another rule than record members: a second next_seq damages the text, while a
  // second "a" in offsets replaces the first. The photos are in array form, so [5,6,"k",5] reads
  // as size 5, modified_ms 6, sha256 "k" and sent 5.
  const auto state =
      parse_state(R"({"offsets":{"a":1,"a":2},"next_seq":0,"game_logs":{"x":3,"x":-4},)"
                  R"("photos":{"p":[1,2,"h",0],"p":[5,6,"k",5]}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->offsets, (std::map<std::string, uint64_t>{{"a", 2}}));
  EXPECT_EQ(state->game_logs, (std::map<std::string, int64_t>{{"x", -4}}));
  EXPECT_EQ(state->photos.at("p"), (PhotoSent{5, 6, "k", 5}));
}

TEST(ConfigReading, AcceptsAndRejectsAsTheRulesSay) {
  // In object form no member is required, so {} loads. In array form the first three elements must
  // be there and photos_off may be left off. photos_off may be missing but not null, unlike the
  // three optional members.
  const ReadCase cases[] = {
      {"{}", true},
      {R"({"device_id":7,"token":"t","pc_key":"k","photos_off":true})", true},
      {R"({"device_id":null,"token":null,"pc_key":null})", true},
      {R"({"photos_off":null})", false},
      {R"({"token":"a","token":"b"})", false},
      {R"({"device_id":-1})", true},
      {R"({"device_id":1.5})", false},
      {R"({"device_id":"1"})", false},
      {R"({"token":5})", false},
      {R"({"unknown":{"token":1}})", true},
      {"[null,null,null]", true},
      {"[null,null,null,true]", true},
      {"[null,null]", false},
      {"[null,null,null,true,1]", false},
      {"[]", false},
      {"{} {}", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config(c.text).has_value(), c.loads) << c.text;
  }
  // Three elements leave photos_off at its default of false, and the null third one leaves pc_key
  // empty.
  const auto config = parse_config("[12,\"tok\",null]");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (Config{12, "tok", std::nullopt, false}));
}

TEST(StateFiles, MissingOrDamagedFilesGiveDefaults) {
  TempDir dir;
  EXPECT_EQ(load_state(dir / "state.json"), State{});
  EXPECT_EQ(load_config(dir / "config.json"), Config{});
  // One bad member discards the whole record. The offset for "a" and the token "t" are valid by
  // themselves, but neither may show up in what is loaded.
  write_file(dir / "state.json", R"({"offsets":{"a":1},"next_seq":"x","game_logs":{}})");
  write_file(dir / "config.json", R"({"token":"t","photos_off":null})");
  EXPECT_EQ(load_state(dir / "state.json"), State{});
  EXPECT_EQ(load_config(dir / "config.json"), Config{});
  // A folder in place of the file cannot be read.
  test::make_dirs(dir / "sub/state.json");
  EXPECT_EQ(load_state(dir / "sub/state.json"), State{});
}

TEST(StateFiles, SaveNarrowsPermissionsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "state.json";
  // Both the target and a leftover temporary file exist beforehand with wide permissions, so a
  // save that took over the mode of either one would not end at 0600.
  write_file(target, "old");
  write_file(dir / "state.tmp", "leftover");
  ::chmod(target.c_str(), 0666);
  ::chmod((dir / "state.tmp").c_str(), 0777);
  State state;
  state.next_seq = 11;
  ASSERT_TRUE(save_state(target, state).ok());
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(test::exists(dir / "state.tmp"));
  // The leftover text must be replaced in full; any of it remaining after the new JSON would count
  // as trailing text and load as defaults.
  EXPECT_EQ(load_state(target), state);

  ASSERT_TRUE(save_config(dir / "config.json", Config{}).ok());
  EXPECT_EQ(file_mode(dir / "config.json"), 0600u);
  EXPECT_EQ(read_file(dir / "config.json"), fresh_config);
}

TEST(StateFiles, FailedSaveKeepsTheOldContentAndReportsTheSystemError) {
  TempDir dir;
  const std::string target = dir / "state.json";
  // New content goes to state.tmp first, so a failure at that step must leave this text untouched.
  write_file(target, fresh_state);
  // The temporary file cannot be created where a folder of that name stands.
  test::make_dirs(dir / "state.tmp");
  State state;
  state.next_seq = 3;
  const Status saved = save_state(target, state);
  ASSERT_FALSE(saved.ok());
  // The message is the system's text for the error followed by its number; 21 is EISDIR on Linux.
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), fresh_state);
}

TEST(StateFiles, TemporaryPathReplacesTheExtension) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "a.b.json", "x").ok());
  ASSERT_TRUE(write_file_atomically(dir / "noext", "y").ok());
  EXPECT_EQ(read_file(dir / "a.b.json"), "x");
  EXPECT_EQ(read_file(dir / "noext"), "y");
  // A folder named a.b.tmp blocks the first form only.
  test::make_dirs(dir / "c.tmp");
  // c.json is written by way of c.tmp, which is now a folder, so the save must fail.
  EXPECT_FALSE(write_file_atomically(dir / "c.json", "z").ok());
  // If .tmp were appended to the full name, d.e would need d.e.tmp and run into this folder.
  // Success shows that the extension is replaced instead.
  test::make_dirs(dir / "d.e.tmp");
  EXPECT_TRUE(write_file_atomically(dir / "d.e", "z").ok());  // d.e -> d.tmp
}

// No file of a general JSON parsing suite sets a member of either record, so
// every one of them must load as the defaults, without a crash or a hang.
TEST(StateReading, GeneralJsonSuiteGivesDefaults) {
  // The folder comes from a build-time macro. Where the suite is absent the test is skipped, not
  // failed.
  const std::filesystem::path suite = std::filesystem::path(FERROLT_TEST_VECTORS) / "JSONTestSuite";
  if (!std::filesystem::is_directory(suite)) {
    GTEST_SKIP() << "JSON test suite not found at " << suite << "; set FERROLT_TEST_VECTORS";
  }
  TempDir dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suite)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const auto bytes = read_file(entry.path().string());
    ASSERT_TRUE(bytes);
    write_file(dir / "state.json", *bytes);
    write_file(dir / "config.json", *bytes);
    // Defaults are the right result whether a text is refused or accepted: {} is damaged as a
    // State but loads as a Config, and both end up equal to a fresh record.
    EXPECT_EQ(load_state(dir / "state.json"), State{}) << entry.path();
    EXPECT_EQ(load_config(dir / "config.json"), Config{}) << entry.path();
    ++files;
  }
  // Guards against an empty pass: with a partly filled folder or a filter that matches nothing,
  // the loop alone would succeed without testing much.
  EXPECT_GT(files, 300u);
}

}  // namespace
}  // namespace ferrolt
