// The batch writer and the scanner on one disk: a scan at any step of a group never takes a message
// away, and a power cut at any step never loses or damages an acknowledged one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mllp/store/queue_writer.h"
#include "mllp/store/queue_reader.h"
#include "mllp/store/queue_layout.h"
#include "platform/testing/fake_disks.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using platform::testing::DiskOp;
using platform::testing::FaultyDisk;
using platform::testing::PowerLossDisk;

const fs::path kPort = "/relay/port2575";

std::vector<std::string> texts(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("MSH|" + tag + "|" + std::to_string(i) + "\r");
  }
  return out;
}

// Messages whose content is `text`, by file path, among the queue's message files.
std::vector<fs::path> holding(const std::map<fs::path, std::string>& files, const std::string& text) {
  std::vector<fs::path> found;
  for (const auto& [path, content] : files) {
    if (content == text && IsMsgName(path.filename().string())) {
      found.push_back(path);
    }
  }
  return found;
}

// One message acknowledged earlier and on the disk as message `number` of batch 1, or none for 0.
std::vector<std::string> seeded(PowerLossDisk& disk, int number) {
  if (number == 0) {
    return {};
  }
  const fs::path batch = FilesDir(kPort) / makeDirName(1);
  const std::string text = "MSH|seed\r";
  EXPECT_FALSE(platform::MakeDirectories(disk, batch));
  EXPECT_FALSE(disk.WriteNewFile(batch / makeMsgName(number), text, platform::FileAccess::kShared));
  disk.FlushAll();
  return {text};
}

// A scan runs after every single disk operation of a group that fills batch 1 and begins batch 2,
// with batch 1 otherwise empty. Were batch 2 made while batch 1 still held only temporary files,
// the scan would prune batch 1 and the group's messages with it.
TEST(QueueDurability, ScanAtEachStepOfARollOverGroupTakesNothing) {
  PowerLossDisk memory;
  FaultyDisk disk(memory);
  BatchWriter writer(disk, kPort);
  writer.WriteGroup(texts("delivered", 998));
  for (const auto& [path, content] : memory.Files()) {
    ASSERT_FALSE(memory.Remove(path));  // as the uploader does once the server has them
  }
  int scans = 0;
  disk.after = [&](DiskOp, const fs::path&) {
    ++scans;
    auto [files, err] = getFirstNonEmptyMsgBatch(kPort, nullptr, memory);
    EXPECT_FALSE(err) << err.Text();
  };
  std::vector<std::string> group = texts("group", 4);
  EXPECT_EQ(writer.WriteGroup(group), std::vector<std::string>(4, "Okay"));
  EXPECT_GT(scans, 10);
  std::map<fs::path, std::string> files = memory.Files();
  const fs::path batches = FilesDir(kPort);
  EXPECT_EQ(holding(files, group[0]), std::vector<fs::path>{batches / "batch000000001" / "msg000000999"});
  EXPECT_EQ(holding(files, group[1]), std::vector<fs::path>{batches / "batch000000001" / "msg000001000"});
  EXPECT_EQ(holding(files, group[2]), std::vector<fs::path>{batches / "batch000000002" / "msg000000001"});
  EXPECT_EQ(holding(files, group[3]), std::vector<fs::path>{batches / "batch000000002" / "msg000000002"});
}

// A write-back error of the file system that holds the queue, met while a group is being written.
// Whichever flush of the file system sees it first (the writer's own, or another: a second port, an
// outside `sync -f`), the group is not acknowledged, and the next group is. After a power cut every
// acknowledged message is there, whole.
TEST(QueueDurability, WriteBackErrorFailsTheWholeGroupWhoeverSeesItFirst) {
  for (const bool seenElsewhereFirst : {false, true}) {
    SCOPED_TRACE(seenElsewhereFirst ? "another flush sees the error first" : "the writer sees the error first");
    PowerLossDisk memory;
    FaultyDisk disk(memory);
    BatchWriter writer(disk, kPort);
    std::vector<std::string> acked = texts("before", 2);
    ASSERT_EQ(writer.WriteGroup(acked), std::vector<std::string>(2, "Okay"));
    auto [outside, openErr] = memory.OpenFileSystemFlush("/");
    ASSERT_FALSE(openErr) << openErr.Text();

    bool failed = false;
    disk.after = [&](DiskOp op, const fs::path&) {
      if (op == DiskOp::kWrite && !std::exchange(failed, true)) {
        memory.FailWriteBack();
        if (seenElsewhereFirst) {
          EXPECT_TRUE(outside->Flush());
        }
      }
    };
    for (const std::string& answer : writer.WriteGroup(texts("failed", 3))) {
      EXPECT_EQ(answer.rfind("sreygx: ", 0), 0u) << answer;
    }
    disk.after = nullptr;
    std::vector<std::string> next = texts("next", 2);
    EXPECT_EQ(writer.WriteGroup(next), std::vector<std::string>(2, "Okay"));
    acked.insert(acked.end(), next.begin(), next.end());

    memory.Crash();
    std::map<fs::path, std::string> files = memory.Files();
    for (const std::string& text : acked) {
      EXPECT_EQ(holding(files, text).size(), 1u) << text;
    }
    for (const auto& [path, content] : files) {
      EXPECT_TRUE(!IsMsgName(path.filename().string()) || content.starts_with("MSH|next") ||
                  content.starts_with("MSH|before"))
          << path << ": " << content;
    }
  }
}

struct Scenario {
  const char* what;
  int seeded;                           // the number of a message acknowledged before the run; 0: none
  std::vector<std::vector<int>> runs;   // writers one after another (a restart between), each its groups' sizes
};

// Runs the scenario; answers the texts acknowledged.
std::vector<std::string> run(PowerLossDisk& disk, const Scenario& s) {
  std::vector<std::string> acked;
  for (std::size_t r = 0; r < s.runs.size(); ++r) {
    BatchWriter writer(disk, kPort);
    for (std::size_t g = 0; g < s.runs[r].size(); ++g) {
      std::vector<std::string> group = texts(std::to_string(r) + "." + std::to_string(g), s.runs[r][g]);
      std::vector<std::string> answers = writer.WriteGroup(group);
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (answers[i] == kStoredOkay) {
          acked.push_back(group[i]);
        }
      }
    }
  }
  return acked;
}

// A power cut after every single disk operation of each scenario, in both flush modes. After the
// crash a fresh writer stores one more message and a scan runs; then every message acknowledged
// before the crash (and the seeds) is intact under a msg name exactly once, and no msg file is
// empty or partial.
TEST(QueueDurability, PowerCutAfterEveryDiskOperation) {
  const Scenario scenarios[] = {
      {"one message", 0, {{1}}},
      {"several", 0, {{3, 2}}},
      {"straddling message 1000", 997, {{2, 4}}},
      {"beyond 1000 after a restart", 1000, {{2}}},
      {"across a restart", 5, {{2}, {3}}},
  };
  const platform::FileSystemFacts kinds[] = {{0xEF53, 6, 1}, {0x65735546, 6, 1}};  // ext4, FUSE
  for (const platform::FileSystemFacts& kind : kinds) {
    for (const Scenario& s : scenarios) {
      SCOPED_TRACE(std::string(s.what) + (kind.type == 0xEF53 ? ", whole-file-system flush" : ", flush of each file"));
      PowerLossDisk dry;
      dry.facts = kind;
      seeded(dry, s.seeded);
      int before = dry.Operations();
      run(dry, s);
      const int steps = dry.Operations() - before;
      for (int crashAt = 0; crashAt <= steps; ++crashAt) {
        SCOPED_TRACE("power cut after operation " + std::to_string(crashAt));
        PowerLossDisk disk;
        disk.facts = kind;
        std::vector<std::string> seeds = seeded(disk, s.seeded);
        disk.CrashAfter(crashAt);
        std::vector<std::string> acked = run(disk, s);
        disk.Crash();

        acked.insert(acked.end(), seeds.begin(), seeds.end());
        const std::string after = "MSH|after the restart\r";
        EXPECT_EQ(BatchWriter(disk, kPort).WriteGroup({after}), std::vector<std::string>{"Okay"});
        acked.push_back(after);
        EXPECT_FALSE(hasFiles("/relay", nullptr, disk).second);

        std::map<fs::path, std::string> files = disk.Files();
        for (const std::string& text : acked) {
          EXPECT_EQ(holding(files, text).size(), 1u) << text;
        }
        for (const auto& [path, content] : files) {
          if (IsMsgName(path.filename().string())) {
            EXPECT_TRUE(content.starts_with("MSH|") && content.ends_with("\r")) << path << ": " << content;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mllp

namespace mllp {
namespace {

// A held message keeps its name to come back under. A writer started after the messages around it
// were delivered (their batch emptied, or pruned) must go on numbering past it, never give its
// name to a new message.
TEST(QueueWriterStart, NeverReusesAHeldMessagesName) {
  struct Case {
    const char* what;
    fs::path held;    // under the port directory
    fs::path queued;  // under the port directory, or empty
    fs::path want;    // where the next message goes, under the port directory
  } cases[] = {
      {"held the last of the newest batch", "held/batch000000001/msg000000003", "", "files/batch000000001/msg000000004"},
      {"held beside queued ones", "held/batch000000001/msg000000009", "files/batch000000001/msg000000004",
       "files/batch000000001/msg000000010"},
      {"held from a batch newer than any queued", "held/batch000000002/msg000000005",
       "files/batch000000001/msg000000004", "files/batch000000002/msg000000006"},
  };
  for (const Case& c : cases) {
    PowerLossDisk disk;
    for (const fs::path& file : {c.held, c.queued}) {
      if (!file.empty()) {
        ASSERT_FALSE(platform::MakeDirectories(disk, (kPort / file).parent_path())) << c.what;
        ASSERT_FALSE(disk.WriteFlushedFile(kPort / file, "MSH|old\r", platform::FileAccess::kShared)) << c.what;
      }
    }
    ASSERT_FALSE(platform::MakeDirectories(disk, FilesDir(kPort) / makeDirName(1))) << c.what;
    BatchWriter writer(disk, kPort);
    ASSERT_EQ(writer.WriteGroup({"MSH|new\r"}), std::vector<std::string>{"Okay"}) << c.what;
    EXPECT_EQ(holding(disk.Files(), "MSH|new\r"), std::vector<fs::path>{kPort / c.want}) << c.what;
  }
}

}  // namespace
}  // namespace mllp
