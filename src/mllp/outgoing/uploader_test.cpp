/*
 * Tests the scheduling with small check functions and short ticks, then a whole delivery from
 * files on the disk to a fake server. The checks run on the uploader's threads, so the counters
 * they share with the test body are atomic or behind a lock. The body waits with eventually for
 * what a check has done. In each test the shared state is declared before the Uploader, so it
 * still exists while the destructor waits for a running check.
 */
#include "mllp/outgoing/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mllp/store/settings.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

using std::chrono::milliseconds;

// A check that counts its runs and holds each one until released.
class GatedCheck {
 public:
  void operator()() {
    std::unique_lock<std::mutex> lk(lock_);
    ++started_;
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    // started_ serves as the number of this run: the second waits until released_ is 2. Releases
    // are counted, so one given before its run starts is not lost. The numbering relies on runs
    // that do not overlap.
    open_.wait(lk, [this] { return released_ >= started_; });
    --running_;
  }
  void releaseOne() {
    std::lock_guard<std::mutex> lk(lock_);
    ++released_;
    open_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lk(lock_);
    return started_;
  }
  int maxRunning() {
    std::lock_guard<std::mutex> lk(lock_);
    return maxRunning_;
  }

 private:
  std::mutex lock_;
  std::condition_variable open_;
  int started_ = 0;
  int released_ = 0;
  int running_ = 0;
  int maxRunning_ = 0;
};

TEST(UploaderTest, TicksDuringARunningCheckStartNothing) {
  GatedCheck check;
  Uploader up(milliseconds(5), [&check] { check(); });
  ASSERT_TRUE(eventually([&] { return check.started() == 1; }));
  std::this_thread::sleep_for(milliseconds(60));  // a dozen ticks while the first check runs
  EXPECT_EQ(check.started(), 1);
  check.releaseOne();
  ASSERT_TRUE(eventually([&] { return check.started() == 2; }));
  check.releaseOne();
  ASSERT_TRUE(eventually([&] { return check.started() == 3; }));
  check.releaseOne();
  check.releaseOne();  // lets a fourth check, if one starts before the destructor, end at once
  // Read under the check's lock; a second check started beside a running one would have raised it
  // to 2.
  EXPECT_EQ(check.maxRunning(), 1);
}

TEST(UploaderTest, FirstCheckWaitsOneTick) {
  std::atomic<int> runs{0};
  // Taken before the uploader exists, so the measured time includes the whole first tick.
  const auto created = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::rep> firstAt{0};
  Uploader up(milliseconds(200), [&] {
    if (runs++ == 0) {
      firstAt = (std::chrono::steady_clock::now() - created).count();
    }
  });
  ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::duration(firstAt.load()), milliseconds(200));
}

TEST(UploaderTest, ExceptionInACheckIsLoggedAndCheckingGoesOn) {
  testing_support::LogCapture log;
  std::atomic<int> runs{0};
  {
    // The inner scope destroys the uploader before the log is read, so no check is still running
    // by then.
    Uploader up(milliseconds(5), [&] {
      if (runs++ == 0) {
        throw std::runtime_error("boom");
      }
    });
    // A second run can only start after the first one's exception was caught and its end posted.
    ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
  }
  ASSERT_EQ(log.With("lkjgne").size(), 1u);
  EXPECT_NE(log.With("lkjgne")[0].find("lkjgne Recovered boom"), std::string::npos);
}

TEST(UploaderTest, DrainsEveryServedPortToTheServer) {
  namespace fs = std::filesystem;
  ks6api_testing::FakeServer server;
  ASSERT_TRUE(server.Ready()) << "fake server did not start";
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "mllp";
  writeSettings(root / "conninfo.json", accountSettings(server.Port()));
  // Ports in name order, then batches and messages in name order.
  const std::vector<std::pair<fs::path, std::string>> queue = {
      {root / "port0x10/files/batch000000007/msg000000001", "MSH|^~\\&|1\n"},
      {root / "port2575/files/batch000000001/msg000000001", "MSH|^~\\&|2\n"},
      {root / "port2575/files/batch000000002/msg000000001", "MSH|^~\\&|3\n"},
  };
  for (const auto& [file, bytes] : queue) {
    writeFile(file, bytes);
  }
  auto store = NewSettings(platform::RealDisk(), root / "conninfo.json");
  {
    auto up = NewUploader(root, platform::RealDisk(), *store, platform::SystemFileLocks(), {.tick = milliseconds(20)});
    // Leaving this scope waits for the check still running, so the documents and files are
    // examined once nothing changes them.
    ASSERT_TRUE(eventually([&] { return countOf(server.DocIds(), "SS_Disconnect") >= 1; }));
  }
  std::vector<savedDoc> docs = savedDocs(server);
  ASSERT_EQ(docs.size(), queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    // Compared by position, so the order is tested too: port0x10 before port2575, and batch 1
    // before batch 2.
    EXPECT_EQ(docs[i].bytes, queue[i].second) << i;
    EXPECT_FALSE(fs::exists(queue[i].first)) << i;
  }
  // An emptied batch directory is removed unless it is the newest of its port, which is why
  // batches 2 and 7 remain though their messages are gone.
  EXPECT_FALSE(fs::exists(root / "port2575/files/batch000000001"));
  EXPECT_TRUE(fs::exists(root / "port2575/files/batch000000002"));
  EXPECT_TRUE(fs::exists(root / "port0x10/files/batch000000007"));
}

}  // namespace
}  // namespace mllp
