// The body and answer budgets with their share per client, and the minimum
// rate of a transfer, on their own.
#include <gtest/gtest.h>

#include <chrono>

#include "limits/transfer_limits.h"

namespace ferrolt::relay {
namespace {

TEST(SharedBudget, HoldsTheWholeAndEachKeysShare) {
  SharedBudget budget(100, 40);
  struct Step {
    const char* key;
    std::size_t bytes;
    bool taken;
  };
  const Step steps[] = {
      {"a", 40, true},   {"a", 1, false},                   // a's share is full
      {"b", 30, true},   {"c", 30, true}, {"d", 1, false},  // the whole is full
      {"e", 101, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " " + std::to_string(step.bytes));
    EXPECT_EQ(budget.take(step.key, step.bytes), step.taken);
  }
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_EQ(budget.in_use("a"), 40u);
  budget.give_back("a", 40);
  EXPECT_EQ(budget.in_use("a"), 0u);
  EXPECT_TRUE(budget.take("d", 40));
  EXPECT_FALSE(budget.take("a", 1));
  budget.give_back("b", 30);
  EXPECT_TRUE(budget.take("a", 30));
  EXPECT_EQ(budget.in_use(), 100u);
  // No key, no share: only the whole counts.
  SharedBudget unkeyed(100, 40);
  EXPECT_TRUE(unkeyed.take("", 90));
  EXPECT_FALSE(unkeyed.take("", 11));
  unkeyed.give_back("", 90);
  EXPECT_EQ(unkeyed.in_use(), 0u);
}

TEST(RateFloor, HoldsAfterTheGraceOverTheWindow) {
  using namespace std::chrono_literals;
  const auto start = RateFloor::Clock::now();
  // 1000 bytes a second over 2 s, once the first second is past.
  RateFloor floor(1000, 1s, 2s, start);
  EXPECT_EQ(floor.check_every(), 200ms);
  EXPECT_FALSE(floor.too_slow(start + 500ms)) << "within the grace";
  floor.count(1500);
  EXPECT_FALSE(floor.too_slow(start + 1500ms)) << "1000/s over its life so far";
  EXPECT_TRUE(floor.too_slow(start + 1600ms)) << "below 1000/s over its life";
  floor.count(2000);
  EXPECT_FALSE(floor.too_slow(start + 3000ms));
  // Nothing more: the window slides past what came early.
  EXPECT_TRUE(floor.too_slow(start + 5200ms));
  RateFloor off(0, 1s, 2s, start);
  EXPECT_FALSE(off.too_slow(start + 100s));
}

}  // namespace
}  // namespace ferrolt::relay
