// The upload side's faults, one table: a message file that cannot be read, a delivered file that
// cannot be deleted, deletes that cannot be flushed, and a power cut at each disk step of a
// delivery followed by a restart. However the delivery ends, every message reaches the server at
// least once and none is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "mllp/outgoing/delivery.h"
#include "mllp/outgoing/testing/scripted_api.h"
#include "mllp/store/queue_reader.h"
#include "platform/testing/fake_disks.h"
#include "testing/log_capture.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using platform::testing::DiskOp;
using platform::testing::FaultyDisk;
using platform::testing::PowerLossDisk;

const fs::path kRoot = "/relay";
const fs::path kPort = kRoot / "port2575";

// Two batches, so that a delivery also prunes an emptied batch directory.
const std::map<fs::path, std::string> kQueue = {
    {kPort / "files/batch000000001/msg000000001", "MSH|^~\\&|1\r"},
    {kPort / "files/batch000000001/msg000000002", "MSH|^~\\&|2\r"},
    {kPort / "files/batch000000001/msg000000003", "MSH|^~\\&|3\r"},
    {kPort / "files/batch000000002/msg000000001", "MSH|^~\\&|4\r"},
};

// A disk holding the queue, all of it on the disk.
void storeQueue(PowerLossDisk& disk) {
  for (const auto& [file, bytes] : kQueue) {
    ASSERT_FALSE(platform::MakeDirectories(disk, file.parent_path()));
    ASSERT_FALSE(disk.WriteFlushedFile(file, bytes, platform::FileAccess::kShared));
  }
  disk.FlushAll();
}

// One window at a time: the fake disks count their operations on one task.
const DeliveryOptions kOneByOne{.window = 1};

// Every message of the queue reached the server at least once, and none is left on the disk.
void expectAllDeliveredNoneLost(const testing::ScriptedApi& api, PowerLossDisk& disk) {
  const std::vector<std::string> saved = api.savedBytes();
  for (const auto& [file, bytes] : kQueue) {
    EXPECT_NE(std::find(saved.begin(), saved.end(), bytes), saved.end()) << file << " never delivered";
  }
  auto [left, err] = hasFiles(kRoot, nullptr, disk);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(left) << "a message is still queued";
}

// How many times each message reached the server.
std::map<std::string, int> timesSaved(const testing::ScriptedApi& api) {
  std::map<std::string, int> times;
  for (const std::string& bytes : api.savedBytes()) {
    ++times[bytes];
  }
  return times;
}

TEST(UploadFaults, AFailingReadStopsThePortAtThatMessageUntilTheNextCheck) {
  PowerLossDisk memory;
  storeQueue(memory);
  FaultyDisk disk(memory);
  const fs::path unreadable = kPort / "files/batch000000001/msg000000002";
  bool failing = true;
  disk.refuse = [&](DiskOp op, const fs::path& file) { return failing && op == DiskOp::kRead && file == unreadable; };
  testing::ScriptedApi api;

  auto [count, err] = checkPortDir(api, disk, kPort, kOneByOne);

  EXPECT_EQ(count, 1);
  EXPECT_TRUE(err.Text().starts_with("4erjjd: Unable to upload file. ")) << err.Text();
  EXPECT_EQ(api.seen(testing::Request::kEmpty).size(), 1u) << "an unreadable message costs the server nothing";
  EXPECT_EQ(memory.Files().count(unreadable), 1u);

  failing = false;
  auto [again, againErr] = checkPortDir(api, disk, kPort, kOneByOne);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_EQ(again, 3);
  expectAllDeliveredNoneLost(api, memory);
  for (const auto& [bytes, times] : timesSaved(api)) {
    EXPECT_EQ(times, 1) << bytes;
  }
}

// The server accepted message 2 but its file stays: it is not sent again while the relay runs, the
// messages after it go on, and a restart, which remembers nothing, sends it once more.
TEST(UploadFaults, AFailingDeleteAfterTheServerAcceptedSendsItOnceWhileRunning) {
  PowerLossDisk memory;
  storeQueue(memory);
  FaultyDisk disk(memory);
  const fs::path stuck = kPort / "files/batch000000002/msg000000001";  // the newest batch is never pruned
  bool locked = true;
  disk.refuse = [&](DiskOp op, const fs::path& file) { return locked && op == DiskOp::kRemove && file == stuck; };
  testing::ScriptedApi api;
  testing_support::LogCapture log;
  UndeletedFiles undeleted(disk);

  for (int check = 1; check <= 2; ++check) {
    auto [count, err] = checkPortDir(api, disk, kPort, undeleted, kOneByOne);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(count, check == 1 ? 4 : 0) << check;
  }
  EXPECT_EQ(timesSaved(api)[kQueue.at(stuck)], 1);
  EXPECT_EQ(log.With("wkd7pe").size(), 1u) << log.All();
  EXPECT_EQ(memory.Files().count(stuck), 1u);

  UndeletedFiles afterRestart(disk);
  locked = false;
  auto [count, err] = checkPortDir(api, disk, kPort, afterRestart, kOneByOne);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 1);
  expectAllDeliveredNoneLost(api, memory);
}

// No delete can be flushed: every message still goes out once while the relay runs, a failure is
// logged once for as long as it stays the same (one turn per message here, so three turns flush
// the first batch), and after a power cut the delivered files come back and go out once more.
TEST(UploadFaults, AFailingFlushOfTheDeletesLosesNothingAndIsLoggedOnce) {
  PowerLossDisk memory;
  storeQueue(memory);
  FaultyDisk disk(memory);
  int flushes = 0;
  disk.refuse = [&](DiskOp op, const fs::path&) {
    flushes += op == DiskOp::kFlushDirectory ? 1 : 0;
    return op == DiskOp::kFlushDirectory;
  };
  testing::ScriptedApi api;
  testing_support::LogCapture log;
  UndeletedFiles undeleted(disk);
  const DeliveryOptions oneATurn{.window = 1, .turn = std::chrono::seconds(0)};

  auto [count, err] = checkPortDir(api, disk, kPort, undeleted, oneATurn);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 4);
  EXPECT_EQ(flushes, 4);
  EXPECT_EQ(log.With("wkd7pf").size(), 2u) << "once for each batch directory: " << log.All();
  expectAllDeliveredNoneLost(api, memory);

  memory.Crash();
  disk.refuse = nullptr;
  auto [again, againErr] = checkPortDir(api, disk, kPort, undeleted, oneATurn);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_EQ(again, 4);
  expectAllDeliveredNoneLost(api, memory);
  EXPECT_EQ(log.With("wkd7pf").size(), 2u);
}

// One disk step of a delivery: its kind and the path it touched.
struct Step {
  DiskOp op;
  fs::path path;
};

// The disk steps of a whole delivery of the queue, in order; a power cut "after n steps" comes
// between steps[n - 1] and steps[n].
std::vector<Step> deliverySteps() {
  PowerLossDisk memory;
  storeQueue(memory);
  const int before = memory.Operations();
  FaultyDisk disk(memory);
  std::vector<Step> steps;
  disk.after = [&](DiskOp op, const fs::path& path) { steps.push_back({op, path}); };
  testing::ScriptedApi api;
  EXPECT_FALSE(checkPortDir(api, disk, kPort, kOneByOne).second);
  EXPECT_EQ(static_cast<int>(steps.size()), memory.Operations() - before) << "one step is one disk operation";
  return steps;
}

// The message files deleted, and their directory flushed after the delete, within the first `n` steps.
std::vector<fs::path> deletesOnTheDisk(const std::vector<Step>& steps, size_t n) {
  std::vector<fs::path> settled;
  for (size_t i = 0; i < n; ++i) {
    if (steps[i].op != DiskOp::kRemove || kQueue.count(steps[i].path) == 0) {
      continue;
    }
    const auto flushed = std::find_if(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.begin() + static_cast<std::ptrdiff_t>(n),
                                      [&](const Step& s) {
                                        return s.op == DiskOp::kFlushDirectory && s.path == steps[i].path.parent_path();
                                      });
    if (flushed != steps.begin() + static_cast<std::ptrdiff_t>(n)) {
      settled.push_back(steps[i].path);
    }
  }
  return settled;
}

// The power goes off after each disk step of a delivery in turn; the relay starts again on what
// the disk kept and runs a new check. The server keeps what it accepted across the cut. A message
// whose delete was flushed before the cut is not sent again; one whose delete was not may be.
TEST(UploadFaults, APowerCutAtEachDiskStepOfADelivery) {
  const std::vector<Step> steps = deliverySteps();
  ASSERT_GT(steps.size(), 8u);
  const fs::path firstBatch = kPort / "files/batch000000001";
  const auto firstFlush = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
    return s.op == DiskOp::kFlushDirectory && s.path == firstBatch;
  });
  ASSERT_NE(firstFlush, steps.end()) << "a turn's deletes are flushed";
  ASSERT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.op == DiskOp::kFlushDirectory; }), 2)
      << "one flush for each batch's turn, not one for each file";
  for (size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " disk steps");
    PowerLossDisk disk;
    storeQueue(disk);
    testing::ScriptedApi api;
    disk.CrashAfter(static_cast<int>(n));
    auto [count, err] = checkPortDir(api, disk, kPort, kOneByOne);
    EXPECT_TRUE(err) << "the cut came after the delivery";
    disk.Crash();

    auto [again, againErr] = checkPortDir(api, disk, kPort, kOneByOne);
    EXPECT_FALSE(againErr) << againErr.Text();
    expectAllDeliveredNoneLost(api, disk);
    EXPECT_EQ(count + again, static_cast<int64_t>(api.savedBytes().size()));
    std::map<std::string, int> times = timesSaved(api);
    for (const fs::path& file : deletesOnTheDisk(steps, n)) {
      EXPECT_EQ(times[kQueue.at(file)], 1) << file << " came back after its delete was flushed";
    }
    if (n == static_cast<size_t>(firstFlush - steps.begin())) {
      for (int msg = 1; msg <= 3; ++msg) {
        const fs::path file = firstBatch / ("msg00000000" + std::to_string(msg));
        EXPECT_EQ(times[kQueue.at(file)], 2) << file << " was deleted, but the cut came before the flush";
      }
    }
  }
}

}  // namespace
}  // namespace mllp
