/*
 * Checks how a `Result` carries values and failures from one failure kind to another. A small
 * failure type with conversions both ways to the user-message `Failure` stands for a module's own
 * kind, and an enum stands for a kind without any message. Results are converted between these
 * kinds, then their truth value, value and error are read back.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ferrolt {
namespace {

// A failure kind of a module's own, which a user-message failure becomes and
// which becomes one again, keeping its message.
struct Refusal {
  Refusal() = default;
  Refusal(bool retry, std::string message) : retry(retry), message(std::move(message)) {}
  // Leaves `retry` false, because a `Failure` brings only its message.
  Refusal(Failure failure) : message(std::move(failure.message)) {}
  // Drops `retry`: `Refusal{true, "busy"}` becomes a failure that knows only "busy".
  operator Failure() const { return Failure{message}; }

  bool retry = false;
  std::string message;
};

enum class Code { Short, Damaged };

Result<std::unique_ptr<int>, Refusal> refused_or(bool refuse) {
  if (refuse) return Refusal{true, "come back later"};
  return std::make_unique<int>(7);
}

TEST(Result, AFailureOfAnotherKindConvertsKeepingItsMessageAndTheValueMoves) {
  // A `unique_ptr` cannot be copied, so this compiles only if the conversion moves the value.
  Result<std::unique_ptr<int>> moved = refused_or(false);
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 7);

  const Result<std::unique_ptr<int>> failed = refused_or(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "come back later");

  const Result<int, Refusal> from_user_message = fail("the disk is full");
  ASSERT_FALSE(from_user_message);
  EXPECT_FALSE(from_user_message.failure().retry);
  EXPECT_EQ(from_user_message.error(), "the disk is full");

  const Status status = Result<void, Refusal>(Refusal{true, "busy"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "busy");
  EXPECT_TRUE(Status(Result<void, Refusal>()));
}

TEST(Result, StatusKeepsTheFailureKindAndAKindWithoutMessageIsItsOwnError) {
  const Result<int, Refusal> refused = Refusal{true, "busy"};
  const Result<void, Refusal> status = refused.status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.failure().retry);
  // The extra parentheses keep the comma of the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((Result<int, Refusal>(3).status()));

  const Result<std::string, Code> damaged = Code::Damaged;
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), Code::Damaged);
  const Result<std::string, Code> text = std::string("piece");
  EXPECT_EQ(*text, "piece");
}

}  // namespace
}  // namespace ferrolt
