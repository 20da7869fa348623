// The drive timeline format: what a line means, and that a wrong line is
// reported with its number instead of replaying something else.
#include <gtest/gtest.h>

#include <filesystem>

#include "replay.h"
#include "timeline.h"

namespace ferrolt::test::replay {
namespace {

// Feeds text to parse_timeline and compares the steps that come back field by field, then feeds it
// wrong lines and reads the TimelineError it throws. The first test covers the accepted forms in
// one text, the second takes refused forms one at a time, and the last runs load_timeline over the
// .drive files on disk. The tests share no state, so their order does not matter.
TEST(Timeline, ParsesEveryKindOfStep) {
  const Timeline timeline = parse_timeline(R"(
# a comment line
start
frame 12.5 restart truck.speed=20 truck.world.placement=1,2,3,90   # trailing comment
frame +0.5 heading=355 truck.speed:double=7
run 3 hz=60 accel=-4 turn=9 refuel=16 truck.navigation.speed.limit=25
lost
found
channel truck.world.placement=none
pause
wait 0.25
config job cargo.id=apples income:u64=18446744073709551615 "odd name"[2]:s32=-5 note=null q="null"
gameplay @null @null
)");
  // The empty line at the top and the comment line give no step. The count is asserted because the
  // indexing below would run past the end of a shorter result.
  ASSERT_EQ(timeline.size(), 11u);
  EXPECT_EQ(timeline[0].kind, StepKind::start);

  const Step& frame = timeline[1];
  EXPECT_EQ(frame.kind, StepKind::frame);
  EXPECT_EQ(frame.line, 4);
  EXPECT_EQ(frame.seconds, 12.5);
  EXPECT_FALSE(frame.relative_time);
  EXPECT_TRUE(frame.timer_restart);
  ASSERT_EQ(frame.channels.size(), 2u);
  EXPECT_EQ(frame.channels[1].channel, "truck.world.placement");
  EXPECT_EQ(frame.channels[1].numbers, (std::vector<double>{1, 2, 3, 90}));

  const Step& relative = timeline[2];
  EXPECT_TRUE(relative.relative_time);
  // The +0.5 is kept as 0.5 with the flag set; the parser does not add it to the 12.5 of the frame
  // before.
  EXPECT_EQ(relative.seconds, 0.5);
  EXPECT_EQ(relative.heading, 355.0);
  EXPECT_EQ(relative.channels[0].type, SCS_VALUE_TYPE_double);

  const Step& run = timeline[3];
  EXPECT_EQ(run.kind, StepKind::run);
  EXPECT_EQ(run.hz, 60.0);
  EXPECT_EQ(run.accel, -4.0);
  EXPECT_EQ(run.turn, 9.0);
  EXPECT_EQ(run.refuel, 16.0);
  // hz, accel, turn and refuel went to their own fields, which leaves truck.navigation.speed.limit
  // as the one channel.
  EXPECT_EQ(run.channels.size(), 1u);

  EXPECT_EQ(timeline[4].kind, StepKind::lost);
  EXPECT_EQ(timeline[5].kind, StepKind::found);
  EXPECT_TRUE(timeline[6].channels[0].none);
  EXPECT_EQ(timeline[8].kind, StepKind::wait);

  const Step& config = timeline[9];
  EXPECT_EQ(config.kind, StepKind::config);
  EXPECT_EQ(config.id, "job");
  ASSERT_EQ(config.attributes.size(), 5u);
  EXPECT_EQ(config.attributes[0].value.text, "apples");
  EXPECT_EQ(config.attributes[0].index, SCS_U32_NIL);
  // This is 2^64 - 1, the largest value of the type: parsed through a double it would round to
  // 2^64, and a signed 64-bit integer cannot hold it.
  EXPECT_EQ(config.attributes[1].value.unsigned_integer, 18446744073709551615u);
  EXPECT_EQ(config.attributes[2].name, "odd name");
  EXPECT_EQ(config.attributes[2].index, 2u);
  EXPECT_EQ(config.attributes[2].value.signed_integer, -5);
  EXPECT_TRUE(config.attributes[3].value.null_text);
  EXPECT_FALSE(config.attributes[4].value.null_text) << "a quoted null is text";
  EXPECT_EQ(config.attributes[4].value.text, "null");

  EXPECT_TRUE(timeline[10].null_id);
  EXPECT_TRUE(timeline[10].null_attributes);
}

TEST(Timeline, ReportsTheLineOfAMistake) {
  const char* mistakes[] = {
      "drive 10",                    // unknown step
      "frame",                       // no time
      "frame ten",                   // not a number
      "run -1",                      // no duration
      "run 2 hz=0",                  // no frames
      "frame 1 truck.speed",         // no value
      "frame 1 truck.speed:quad=1",  // unknown type
      "config job a:u32=-1",         // out of range
      "config job a:s32=3000000000",
      "config job a:fvector=1,2",  // too few numbers
      "config job a[x]=1",         // bad index
      "config job a=\"open",       // unterminated quote
      "config job a=\"\\q\"",      // unknown escape
      "start now",
  };
  for (const char* mistake : mistakes) {
    try {
      parse_timeline("start\n\n" + std::string(mistake) + "\n");
      ADD_FAILURE() << mistake << " was accepted";
    } catch (const TimelineError& error) {
      // With start 0, rfind can match at position 0 alone, so this tests the prefix: a message
      // with the number further in fails.
      EXPECT_EQ(std::string(error.what()).rfind("line 3: ", 0), 0u) << error.what();
    }
  }
}

TEST(Timeline, EveryDriveOfTheLibraryParses) {
  int drives = 0;
  for (const auto& entry : std::filesystem::directory_iterator(drives_folder())) {
    if (entry.path().extension() != ".drive") continue;
    ++drives;
    EXPECT_NO_THROW(load_timeline(entry.path().string())) << entry.path();
  }
  // An empty folder would let the loop pass without parsing anything; the lower bound catches that
  // and leaves room for new drives.
  EXPECT_GE(drives, 14);
}

}  // namespace
}  // namespace ferrolt::test::replay
