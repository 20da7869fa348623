#include "common/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace ferrolt {
namespace {

using std::chrono::milliseconds;

// A second open of the file contends for the lock as another process would.
TEST(FileLock, IsExclusiveUntilItsHolderGoesAway) {
  test::TempDir dir;
  const std::string path = dir / "lock";
  std::optional<FileLock> held;
  {
    Result<FileLock> first = lock_file(path, milliseconds(0));
    ASSERT_TRUE(first.ok()) << first.error();
    held.emplace(std::move(first).value());
  }
  EXPECT_EQ(test::file_mode(path) & 0777, 0600u);

  const Result<FileLock> second = lock_file(path, milliseconds(150));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(held_by_another(second));
  EXPECT_EQ(second.error(), lock_held_message);

  // Moving the lock keeps it; only the last owner's end frees it.
  FileLock moved = std::move(*held);
  held.reset();
  EXPECT_TRUE(held_by_another(lock_file(path, milliseconds(0))));
  { FileLock gone = std::move(moved); }
  const Result<FileLock> third = lock_file(path, milliseconds(0));
  EXPECT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(held_by_another(third));
}

// A waiting taker gets the lock once its holder lets go within the wait.
TEST(FileLock, WaitsForAHolderThatLetsGo) {
  test::TempDir dir;
  const std::string path = dir / "lock";
  std::optional<Result<FileLock>> holder(lock_file(path, milliseconds(0)));
  ASSERT_TRUE(holder->ok());
  std::thread letting_go([&] {
    std::this_thread::sleep_for(milliseconds(200));
    holder.reset();
  });
  // The wait is generous: only a hang guard.
  const Result<FileLock> waiter = lock_file(path, milliseconds(30000));
  letting_go.join();
  EXPECT_TRUE(waiter.ok()) << waiter.error();
}

// A holder that dies (here without running any destructor) frees the lock.
TEST(FileLock, EndsWithItsProcess) {
  test::TempDir dir;
  const std::string path = dir / "lock";
  // One pipe each way: the child tells it holds the lock, the parent tells
  // it has looked.
  int held[2], looked[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(looked), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<FileLock> lock = lock_file(path, milliseconds(0));
    const char byte = lock.ok() ? '1' : '0';
    (void)!write(held[1], &byte, 1);
    char wait_byte;
    (void)!read(looked[0], &wait_byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  EXPECT_TRUE(held_by_another(lock_file(path, milliseconds(0))));
  (void)!write(looked[1], "x", 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (const int fd : {held[0], held[1], looked[0], looked[1]}) close(fd);
  const Result<FileLock> after = lock_file(path, milliseconds(0));
  EXPECT_TRUE(after.ok()) << after.error();
}

// Failures to open are I/O errors in the system's words, never "held".
TEST(FileLock, OpenFailuresAreNotContention) {
  test::TempDir dir;
  test::write_file(dir / "target", "keep");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing/lock", "No such file or directory (os error 2)"},
      {dir / "link", "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    const Result<FileLock> outcome = lock_file(c.path, milliseconds(0));
    ASSERT_FALSE(outcome.ok()) << c.path;
    EXPECT_FALSE(held_by_another(outcome)) << c.path;
    EXPECT_EQ(outcome.error(), c.error) << c.path;
  }
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace ferrolt
