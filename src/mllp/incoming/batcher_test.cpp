#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mllp/incoming/batcher.h"
#include "mllp/journal/testing/recording_journal.h"
#include "mllp/store/queue_writer.h"
#include "platform/testing/fake_disks.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "x";
}

// Every entry under `dir`, relative to it, in name order.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BatchWriter, EmptyDirectoryStartsAtBatchOneWithExactContent) {
  testing_support::TempDir dir;
  BatchWriter writer(platform::RealDisk(), dir.path());
  std::string text = "MSH|^~\\&|A\rPID|1\n";
  EXPECT_EQ(writer.WriteGroup({text, "MSH|2\n"}), (std::vector<std::string>{"Okay", "Okay"}));
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"files", "files/batch000000001", "files/batch000000001/msg000000001",
                                      "files/batch000000001/msg000000002"}));
  EXPECT_EQ(readFile(dir.path() / "files/batch000000001/msg000000001"), text);
}

TEST(BatchWriter, RestartContinuesAfterTheNewestMessageAndRollsOverAfter1000) {
  struct Case {
    const char* newest;
    std::vector<std::string> expected;
  } cases[] = {
      {"msg000000998", {"batch000000003/msg000000999", "batch000000003/msg000001000", "batch000000004/msg000000001"}},
      {"msg000001000", {"batch000000003/msg000001001", "batch000000004/msg000000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest);
    testing_support::TempDir dir;
    fs::path files = dir.path() / "files";
    touch(files / "batch000000002" / "msg000000005");
    touch(files / "batch000000003" / c.newest);
    touch(files / "batch000000003" / "tmpmsg000001500");
    BatchWriter writer(platform::RealDisk(), dir.path());
    std::vector<std::string> msgs(c.expected.size(), "MSH|x\n");
    std::vector<std::string> named;
    EXPECT_EQ(writer.WriteGroup(msgs, &named), std::vector<std::string>(msgs.size(), "Okay"));
    EXPECT_EQ(named, c.expected);
    for (const std::string& name : c.expected) {
      EXPECT_EQ(readFile(files / name), "MSH|x\n") << name;
    }
  }
}

TEST(BatchWriter, ThousandAndOneMessagesFillOneBatch) {
  testing_support::TempDir dir;
  BatchWriter writer(platform::RealDisk(), dir.path());
  std::vector<std::string> answers = writer.WriteGroup(std::vector<std::string>(1001, "MSH|x\n"));
  EXPECT_EQ(answers, std::vector<std::string>(1001, "Okay"));
  fs::path files = dir.path() / "files";
  EXPECT_TRUE(fs::exists(files / "batch000000001" / "msg000001000"));
  EXPECT_EQ(tree(files / "batch000000002"), std::vector<std::string>{"msg000000001"});
}

TEST(BatchWriter, EmptiedNewestBatchStartsAgainAtOne) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "files" / "batch000000005");
  BatchWriter writer(platform::RealDisk(), dir.path());
  writer.WriteGroup({"MSH|x\n"});
  EXPECT_TRUE(fs::exists(dir.path() / "files" / "batch000000005" / "msg000000001"));
}

TEST(BatchWriter, FailuresAnswerTheirTagAndLeaveNoTemporaryFile) {
  testing_support::TempDir dir;
  touch(dir.path() / "files");  // a file where the batches belong
  BatchWriter writer(platform::RealDisk(), dir.path());
  std::vector<std::string> answers = writer.WriteGroup({"MSH|x\n"});
  EXPECT_EQ(answers[0].rfind("ksajfh: ", 0), 0u) << answers[0];

  fs::remove(dir.path() / "files");
  EXPECT_EQ(writer.WriteGroup({"MSH|1\n"}), std::vector<std::string>{"Okay"});
  // The batch directory turns into a file: the write fails, its number is used up.
  fs::path batch = dir.path() / "files" / "batch000000001";
  fs::remove_all(batch);
  touch(batch);
  answers = writer.WriteGroup({"MSH|2\n"});
  EXPECT_EQ(answers[0].rfind("sreygx: ", 0), 0u) << answers[0];
  fs::remove(batch);
  fs::create_directories(batch);
  EXPECT_EQ(writer.WriteGroup({"MSH|3\n"}), std::vector<std::string>{"Okay"});
  EXPECT_EQ(tree(batch), std::vector<std::string>{"msg000000003"});
}

using platform::testing::DiskOp;

// Each step of a group that straddles a roll-over fails in turn. Messages 997 and 998 are on the
// disk; the group is 999 and 1000 in batch 1, then 1 and 2 in batch 2. A message is answered "Okay"
// only when nothing its durability depends on failed, and no temporary file is left behind.
TEST(BatchWriter, FailingDiskAtEachStepOfARollOverGroup) {
  const std::string kDirNotFlushed = "sreygx: directory not flushed";
  struct Case {
    DiskOp op;
    int nth;
    std::vector<std::string> answers;  // "Okay", "sreygx" or kDirNotFlushed, by prefix
    std::vector<std::string> left;     // under files/
  } cases[] = {
      {DiskOp::kWrite, 1, {"sreygx", "Okay", "Okay", "Okay"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000001000",
        "batch000000002/msg000000001", "batch000000002/msg000000002"}},
      {DiskOp::kWrite, 3, {"Okay", "Okay", "sreygx", "Okay"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000000999",
        "batch000000001/msg000001000", "batch000000002/msg000000002"}},
      {DiskOp::kFlushFiles, 1, {"sreygx", "Okay", "Okay", "Okay"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000001000",
        "batch000000002/msg000000001", "batch000000002/msg000000002"}},
      {DiskOp::kRename, 2, {"Okay", "sreygx", "Okay", "Okay"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000000999",
        "batch000000002/msg000000001", "batch000000002/msg000000002"}},
      {DiskOp::kFlushDirectory, 1, {kDirNotFlushed, kDirNotFlushed, "Okay", "Okay"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000000999",
        "batch000000001/msg000001000", "batch000000002/msg000000001", "batch000000002/msg000000002"}},
      // The second directory flush puts the new batch directory into files/.
      {DiskOp::kFlushDirectory, 2, {"Okay", "Okay", "sreygx", "sreygx"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000000999",
        "batch000000001/msg000001000"}},
      {DiskOp::kMakeDirectory, 1, {"Okay", "Okay", "sreygx", "sreygx"},
       {"batch000000001/msg000000997", "batch000000001/msg000000998", "batch000000001/msg000000999",
        "batch000000001/msg000001000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::testing::DiskOpName(c.op)) + " #" + std::to_string(c.nth));
    testing_support::TempDir dir;
    touch(dir.path() / "files" / "batch000000001" / "msg000000997");
    platform::testing::FaultyDisk disk(platform::RealDisk());
    disk.facts = platform::FileSystemFacts{0x65735546, 6, 1};  // FUSE: each file flushed on its own
    BatchWriter writer(disk, dir.path());
    ASSERT_EQ(writer.WriteGroup({"MSH|998\n"}), std::vector<std::string>{"Okay"});
    disk.FailNth(c.op, c.nth);
    std::vector<std::string> named;
    std::vector<std::string> answers = writer.WriteGroup({"MSH|999\n", "MSH|1000\n", "MSH|1\n", "MSH|2\n"}, &named);
    ASSERT_EQ(answers.size(), c.answers.size());
    ASSERT_EQ(named.size(), c.answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].rfind(c.answers[i], 0), 0u) << i << ": " << answers[i];
      // Only a stored message has a name to be found by.
      EXPECT_EQ(named[i].empty(), answers[i] != "Okay") << i << ": " << named[i];
    }
    std::vector<std::string> files;
    for (const std::string& name : tree(dir.path() / "files")) {
      if (name.find('/') != std::string::npos) {
        files.push_back(name);
      }
    }
    EXPECT_EQ(files, c.left);
  }
}

// The flush is chosen once, when the writer starts, from the file system's kind and the setting,
// logged in one line, and used for every group: one whole-file-system flush per group, or one
// flush per file.
TEST(BatchWriter, FlushChosenOncePerPortDirectory) {
  using platform::FlushMode;
  struct Case {
    const char* what;
    platform::FileSystemFacts facts;
    bool forced;
    FlushMode want;
  } cases[] = {
      {"ext4", {0xEF53, 6, 1}, false, FlushMode::kWholeFileSystem},
      {"ext4 forced", {0xEF53, 6, 1}, true, FlushMode::kEachFile},
      {"FUSE", {0x65735546, 6, 1}, false, FlushMode::kEachFile},
      {"NFS", {0x6969, 6, 1}, false, FlushMode::kEachFile},
      {"ext4 on 5.4", {0xEF53, 5, 4}, false, FlushMode::kEachFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture log;
    platform::testing::PowerLossDisk memory;
    platform::testing::FaultyDisk disk(memory);
    disk.facts = c.facts;
    int asked = 0;
    BatchWriter writer(disk, "/relay/port2575", {.flushEachFile = [&] { return ++asked, c.forced; }});
    writer.WriteGroup({"MSH|1\n", "MSH|2\n"});
    writer.WriteGroup({"MSH|3\n", "MSH|4\n"});
    const std::size_t flushes = c.want == FlushMode::kWholeFileSystem ? 2 : 4;
    EXPECT_EQ(disk.flushModes, std::vector<FlushMode>(flushes, c.want));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log.With(" flushes ").size(), 1u) << log.All();
  }
}

// Messages of one group that fare differently each get their own answer, and only those stored
// count as received. Message 999 is taken first; 1000, 1 and 2 reach the batcher while 999 is being
// written, so they are stored together, straddling the end of batch 1, while batch 2 cannot be
// made: 1000 is stored, 1 and 2 are not.
TEST(MessageBatcher, EachMessageOfAGroupGetsItsOwnAnswerAndOnlyStoredOnesCount) {
  using namespace std::chrono_literals;
  testing_support::TempDir dir;
  const fs::path port = dir.path() / "port2575";
  touch(port / "files" / "batch000000001" / "msg000000998");
  // The batching task may run on for a moment after the test: what it uses is kept alive by it.
  struct Shared {
    platform::testing::FaultyDisk disk{platform::RealDisk()};
    std::mutex mu;
    std::vector<int64_t> stored;
    std::shared_ptr<journal::testing::RecordingJournal> journal = std::make_shared<journal::testing::RecordingJournal>();
  };
  auto shared = std::make_shared<Shared>();
  static auto* keptStores = new std::vector<std::unique_ptr<Settings>>();
  keptStores->push_back(NewSettings(platform::RealDisk(), dir.path() / "conninfo.json"));

  std::promise<void> othersWaiting;
  shared->disk.after = [waiting = othersWaiting.get_future().share(), first = true](DiskOp op,
                                                                                    const fs::path&) mutable {
    if (op == DiskOp::kWrite && std::exchange(first, false)) {
      waiting.wait();
    }
  };
  shared->disk.refuse = [](DiskOp op, const fs::path& path) {
    return op == DiskOp::kMakeDirectory && path.filename() == "batch000000002";
  };
  ReceiveOptions options;
  options.settings = keptStores->back().get();
  options.disk = &shared->disk;
  options.stored = [shared](int64_t n) {
    std::lock_guard<std::mutex> hold(shared->mu);
    shared->stored.push_back(n);
  };
  options.journal = shared->journal;
  std::shared_ptr<MessageBatcher> batcher = NewMsgBatcher(port, options);
  auto submit = [&](std::string text) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answered = answer->get_future();
    batcher->Submit({std::move(text), [answer](std::string a) { answer->set_value(std::move(a)); }, "10.1.2.3:50123"});
    return answered;
  };
  std::vector<std::future<std::string>> answers;
  // Control ids in MSH-10, for the journal.
  auto message = [](std::string id) { return "MSH|^~\\&|" + std::string(7, '|') + id + "\n"; };
  for (const char* id : {"999", "1000", "1", "2"}) {
    answers.push_back(submit(message(id)));
  }
  othersWaiting.set_value();
  auto expectAnswer = [](std::future<std::string>& answered, const std::string& want) {
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << want;
    std::string answer = answered.get();
    EXPECT_EQ(answer.rfind(want, 0), 0u) << answer;
  };
  const char* want[] = {"Okay", "Okay", "sreygx: ", "sreygx: "};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    expectAnswer(answers[i], want[i]);
  }
  // Sent once those are answered, so it is answered after the counts of their groups were told.
  std::future<std::string> later = submit(message("3"));
  expectAnswer(later, "sreygx: ");
  std::lock_guard<std::mutex> hold(shared->mu);
  EXPECT_EQ(std::accumulate(shared->stored.begin(), shared->stored.end(), int64_t{0}), 2);
  EXPECT_EQ(readFile(port / "files" / "batch000000001" / "msg000001000"), message("1000"));
  // The journal hears of the stored ones only, each under its file name and from its sender.
  std::vector<journal::Stored> journaled = shared->journal->Of<journal::Stored>();
  ASSERT_EQ(journaled.size(), 2u);
  const char* wantFiles[] = {"batch000000001/msg000000999", "batch000000001/msg000001000"};
  const char* wantIds[] = {"999", "1000"};
  for (std::size_t i = 0; i < journaled.size(); ++i) {
    EXPECT_EQ(journaled[i].port, "port2575");
    EXPECT_EQ(journaled[i].peer, "10.1.2.3:50123");
    EXPECT_EQ(journaled[i].file, wantFiles[i]);
    EXPECT_EQ(journaled[i].header.controlId, wantIds[i]);
    EXPECT_EQ(journaled[i].bytes, static_cast<int64_t>(message(wantIds[i]).size()));
  }
}

}  // namespace
}  // namespace mllp
