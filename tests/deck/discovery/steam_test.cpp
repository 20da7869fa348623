/*
 * Checks how Steam's library folders are found from a home folder and when two paths count as the
 * same. The library tests write a libraryfolders.vdf below a temporary home, call steam_libraries
 * on that home and compare the whole result, order included. The last test covers same_path alone,
 * and both follow one rule: doubled or trailing separators and "." make no difference, while ".."
 * is not resolved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "discovery/discovery.h"
#include "support.h"

namespace ferrolt {
namespace {

using test::TempDir;
using test::write_file;

// The root is expected first in each result, even when the list is absent or ignored, so callers
// name just what follows it. rest is taken by value, which leaves the case tables unchanged.
std::vector<std::string> with_root(const std::string& root, std::vector<std::string> rest) {
  rest.insert(rest.begin(), root);
  return rest;
}

TEST(SteamLibraries, WithoutSteamOnlyTheRoot) {
  TempDir home;
  EXPECT_EQ(steam_libraries(home.path()), with_root(home / ".local/share/Steam", {}));
  // The home folder is joined as given, trailing "/" or not.
  EXPECT_EQ(steam_libraries(home.path() + "/"), with_root(home / ".local/share/Steam", {}));
}

TEST(SteamLibraries, ReadsThePathLinesOfTheList) {
  TempDir home;
  const std::string root = home / ".local/share/Steam";
  // A list the way Steam writes it: the root as library "0", a memory card.
  const std::string steam_style =
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root +
      "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"4711\"\n\t\t\"apps\"\n\t\t{\n"
      "\t\t\t\"227300\"\t\t\"9000\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n"
      "\t\t\"path\"\t\t\"/run/media/mmcblk0p1\"\n\t\t\"label\"\t\t\"path\"\n\t}\n}\n";
  // Puts a CR before each LF, so the same list can be read with both line ends and must give the
  // same libraries.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string vdf;
    std::vector<std::string> extra;
  };
  // The results keep the spelling of the first mention, as "/mnt/b/" shows, and "/mnt/a/../a"
  // stays beside "/mnt/a" because ".." is not resolved. Backslashes pair up from the left: three
  // in a row become one for the first pair plus the single one left over, so two remain.
  const Case cases[] = {
      {"Steam's own layout", steam_style, {"/run/media/mmcblk0p1"}},
      {"CR LF line ends", crlf(steam_style), {"/run/media/mmcblk0p1"}},
      {"the root again, spelt differently",
       "\"path\" \"" + root + "/\"\n\"path\" \"" + root + "/./\"\n\"path\" \"" + home.path() +
           "//.local/share//Steam\"\n",
       {}},
      {"repeats with trailing and doubled separators keep the first place",
       "\"path\" \"/mnt/a\"\n\"path\" \"/mnt/b/\"\n\"path\" \"/mnt/a/\"\n\"path\" \"/mnt//b\"\n"
       "\"path\" \"/mnt/a/../a\"\n",
       {"/mnt/a", "/mnt/b/", "/mnt/a/../a"}},
      {"empty, relative and space-led values",
       "\"path\" \"\"\n\"path\" \"mnt/card\"\n\"path\" \" /mnt/card\"\n\"path\"\n",
       {}},
      {"the key is case-sensitive and must come first",
       "\"Path\" \"/mnt/p\"\n\"label\" \"path\" \"/mnt/q\"\n",
       {}},
      {"doubled backslashes become one, left to right",
       "\"path\" \"/mnt/a\\\\b\"\n\"path\" \"/mnt/c\\\\\\d\"\n"
       "\"path\" \"/mnt/e\\\\\\\\f\"\n\"path\" \"/mnt/g\\h\"\n",
       {"/mnt/a\\b", "/mnt/c\\\\d", "/mnt/e\\\\f", "/mnt/g\\h"}},
      {"Unicode white space pieces are dropped, other text counts",
       "\"path\"\xC2\xA0\xE2\x80\xA8\"/mnt/nbsp\"\n\xE3\x80\x80\"path\"\t\"/mnt/ideographic\"\n"
       "\"path\"x\"/mnt/not\"\n",
       {"/mnt/nbsp", "/mnt/ideographic"}},
      {"white space inside a value is kept; later pieces are ignored",
       "\"path\" \"/mnt/my card \" \"/mnt/ignored\"\n",
       {"/mnt/my card "}},
      {"a last line without line feed counts", "\"path\" \"/mnt/last\"", {"/mnt/last"}},
      {"a lone CR stays inside its line",
       "\"path\" \"/mnt/x\r\"\n\"path\" \"/mnt/y\"\r\r\n",
       {"/mnt/x\r", "/mnt/y"}},
      {"a legacy single-byte encoding ignores the whole list",
       "\"path\" \"/mnt/card\"\n\"label\" \"Caf\xE9\"\n",
       {}},
  };
  for (const auto& c : cases) {
    // The cases share one home, so each write has to replace the previous list whole.
    write_file(root + "/steamapps/libraryfolders.vdf", c.vdf);
    EXPECT_EQ(steam_libraries(home.path()), with_root(root, c.extra)) << c.what;
  }
}

TEST(SteamLibraries, AnUnreadableListCountsAsAbsent) {
  TempDir home;
  const std::string root = home / ".local/share/Steam";
  // A folder in the list's place exists but cannot be read as a file, which must give the same
  // result as no list.
  test::make_dirs(root + "/steamapps/libraryfolders.vdf");
  EXPECT_EQ(steam_libraries(home.path()), with_root(root, {}));
}

// An empty path equals "." because neither has a component left, whereas a leading "/" counts:
// "/a/b" and "a/b" differ.
TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true},
      {"/a//b", "/a/b", true},  {"/a/./b/.", "/a/b", true},
      {"//a", "/a", true},      {"/a/../b", "/b", false},
      {"/a/..", "/a/..", true}, {"/A/b", "/a/b", false},
      {"/a/b", "a/b", false},   {"", ".", true},
      {"/", "//", true},        {"/a/bc", "/a/b/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(same_path(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace ferrolt
