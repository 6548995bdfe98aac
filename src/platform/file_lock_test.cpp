#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/tempdir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The uploader and a command may run in one process (tests) or two (the service and an operator's
// prompt): a second taker is refused in both, so the lock must conflict between two opens of the
// file within one process, which POSIX record locks would not.
TEST(FileLock, ExcludesASecondTakerUntilTheFirstLetsGo) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "delivery.lock";
  auto [first, err] = SystemFileLocks().TryLock(file);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(first, nullptr);

  auto [second, secondErr] = SystemFileLocks().TryLock(file);
  EXPECT_FALSE(secondErr) << secondErr.Text();
  EXPECT_EQ(second, nullptr);
  auto [waited, waitErr] = LockWithin(SystemFileLocks(), file, 30ms, 5ms);
  EXPECT_FALSE(waitErr);
  EXPECT_EQ(waited, nullptr) << "taken while held";

  first.reset();
  auto [third, thirdErr] = SystemFileLocks().TryLock(file);
  EXPECT_FALSE(thirdErr);
  EXPECT_NE(third, nullptr) << "not released with its holder";
}

TEST(FileLock, AWaiterTakesItOnceItsHolderLetsGo) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "delivery.lock";
  auto [held, err] = SystemFileLocks().TryLock(file);
  ASSERT_NE(held, nullptr);
  auto waiter = std::async(std::launch::async, [&] { return LockWithin(SystemFileLocks(), file, 60s, 2ms); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "taken while held";
  held.reset();
  auto [taken, takeErr] = waiter.get();
  EXPECT_FALSE(takeErr);
  EXPECT_NE(taken, nullptr);
}

TEST(FileLock, ADirectoryThatIsMissingIsAnError) {
  testing_support::TempDir dir;
  auto [lock, err] = SystemFileLocks().TryLock(dir.path() / "missing" / "delivery.lock");
  EXPECT_TRUE(err);
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
}  // namespace platform
