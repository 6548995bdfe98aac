/*
 * Runs the queue scans against real directory trees built in a temporary directory. Each test
 * describes its tree as a list of relative paths, scans it, and compares the bare file names in
 * order, so both the selection and the sorting are checked. The pruning tests then look at the
 * disk again, because what was removed or left matters as much as the returned list.
 */
#include "mllp/store/queue_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// Entries relative to `root`; a trailing slash makes a directory, anything else a small file.
void makeTree(const fs::path& root, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.ends_with('/')) {
      fs::create_directories(root / e);
    } else {
      // A file's parents are made here, so a tree can name only its files; directories that
      // already exist are no error.
      fs::create_directories((root / e).parent_path());
      std::ofstream(root / e) << "x";
    }
  }
}

// Drops the temporary directory's part of each path but keeps the order, so expected lists stay
// short and still check sorting.
std::vector<std::string> namesOf(const PathList& paths) {
  std::vector<std::string> names;
  for (const fs::path& p : paths) {
    names.push_back(p.filename().string());
  }
  return names;
}

struct ListCase {
  const char* what;
  std::vector<std::string> tree;
  std::vector<std::string> want;
};

// Left out are names whose number comes to 0 ("port/", "portal/", "port 5932/", "port0/"), the
// plain file "port5932", and names without the prefix. "port010" stays, as octal 8. It sorts
// before "port0x1F91" because '1' is a lower byte than 'x'.
TEST(ScanTest, PortDirectoriesAreTheOnesAListenerServes) {
  testing_support::TempDir dir;
  makeTree(dir.path(), {"Port5932/", "port/", "portal/", "port 5932/", "port0/", "port5932", "port0x1F91/", "port010/",
                        "logs/", "conninfo.json"});
  auto [ports, err] = getPortDirs(dir.path(), platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(namesOf(ports), (std::vector<std::string>{"Port5932", "port010", "port0x1F91"}));
  EXPECT_EQ(ports[0], dir.path() / "Port5932");
}

// The order is by bytes, not by number: 'B' comes before 'b', then '+' (0x2B), '-' (0x2D) and '0'
// (0x30). Left out are "batch0x10", which is not decimal, the twenty nines, which overflow, and
// "batch000000002", which is a file.
TEST(ScanTest, BatchDirectoriesHaveDecimalNumbers) {
  testing_support::TempDir dir;
  makeTree(dir.path(),
           {"files/Batch000000003/", "files/batch_old/", "files/batch/", "files/batch000000001/", "files/batch-2/",
            "files/batch+7/", "files/batch000000002", "files/batch0x10/", "files/batch99999999999999999999/"});
  auto [batches, err] = getBatchPaths(dir.path(), platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(namesOf(batches), (std::vector<std::string>{"Batch000000003", "batch+7", "batch-2", "batch000000001"}));
  EXPECT_EQ(batches[0], dir.path() / "files" / "Batch000000003");
}

// Only the prefix decides, so "msg000000001.tmp" is listed although its number reads as 0. The
// directory "msg000000003" and the tmpmsg file are not.
TEST(ScanTest, MessageFilesAreFilesNamedMsg) {
  testing_support::TempDir dir;
  makeTree(dir.path(),
           {"msg000000002", "msg000000001.tmp", "msg000000003/", "MSG000000004", "tmpmsg000000005", "notes.txt"});
  auto [files, err] = getMsgFiles(dir.path(), platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(namesOf(files), (std::vector<std::string>{"MSG000000004", "msg000000001.tmp", "msg000000002"}));
}

TEST(ScanTest, FirstNonEmptyBatchPrunesEmptyOnesButNeverTheNewest) {
  const std::vector<ListCase> cases = {
      {"all empty", {"files/batch000000001/", "files/batch000000002/", "files/batch000000003/"}, {}},
      {"notes only",
       {"files/batch000000001/notes.txt", "files/batch000000002/tmpmsg000000001", "files/batch000000003/msg000000001",
        "files/batch000000003/msg000000002", "files/batch000000004/msg000000001"},
       {"msg000000001", "msg000000002"}},
      {"no batches", {"files/"}, {}},
  };
  // The batches left after each case, matched to cases by index. In the second case batches 1 and
  // 2 hold no message files and are removed along with their contents; the scan stops at batch 3,
  // so batch 4 is never reached.
  const std::vector<std::vector<std::string>> remaining = {
      {"batch000000003"}, {"batch000000003", "batch000000004"}, {}};
  for (size_t i = 0; i < cases.size(); ++i) {
    testing_support::TempDir dir;
    makeTree(dir.path(), cases[i].tree);
    auto [files, err] = getFirstNonEmptyMsgBatch(dir.path(), nullptr, platform::RealDisk());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(namesOf(files), cases[i].want) << cases[i].what;
    auto [left, leftErr] = getBatchPaths(dir.path(), platform::RealDisk());
    EXPECT_EQ(namesOf(left), remaining[i]) << cases[i].what;
  }
}

// Port 1 has an empty batch and port 2 only a temporary file, so the first answer is false. The
// message added later sits in the second batch of the second port, so the scan must get past both.
TEST(ScanTest, HasFilesLooksThroughEveryPort) {
  testing_support::TempDir dir;
  makeTree(dir.path(), {"port1/files/batch000000001/", "port2/files/batch000000001/tmpmsg000000001"});
  auto [none, err] = hasFiles(dir.path(), nullptr, platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(none);

  makeTree(dir.path(), {"port2/files/batch000000002/msg000000001"});
  auto [some, someErr] = hasFiles(dir.path(), nullptr, platform::RealDisk());
  ASSERT_FALSE(someErr) << someErr.Text();
  EXPECT_TRUE(some);
  // Only a delivery, under the port's lock, prunes: a release may be refilling an empty batch.
  EXPECT_TRUE(fs::exists(dir.path() / "port2/files/batch000000001")) << "pruned without the port's lock";
}

TEST(ScanTest, PassedOverFilesDoNotCount) {
  testing_support::TempDir dir;
  makeTree(dir.path(), {"port1/files/batch000000001/msg000000001", "port1/files/batch000000002/msg000000001",
                        "port1/files/batch000000002/msg000000002"});
  const fs::path files = dir.path() / "port1" / "files";
  // Names the only message of batch 1 and the first of the two in batch 2, so batch 1 counts as
  // empty while batch 2 still has one to offer.
  const PassOver passOver = [&](const fs::path& f) {
    return f == files / "batch000000001" / "msg000000001" || f == files / "batch000000002" / "msg000000001";
  };
  auto [left, err] = getFirstNonEmptyMsgBatch(dir.path() / "port1", passOver, platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(namesOf(left), (std::vector<std::string>{"msg000000002"}));
  EXPECT_FALSE(fs::exists(files / "batch000000001")) << "a batch holding only passed-over files counts as empty";

  // Now the one message left in the tree is passed over, so the answer must turn false while the
  // file itself stays on the disk.
  fs::remove(files / "batch000000002" / "msg000000002");
  auto [found, hasErr] = hasFiles(dir.path(), passOver, platform::RealDisk());
  ASSERT_FALSE(hasErr) << hasErr.Text();
  EXPECT_FALSE(found);
  EXPECT_TRUE(fs::exists(files / "batch000000002" / "msg000000001")) << "the newest batch is never pruned";
}

// Ports are visited in name order, so port1 fails before the message in port2 is seen, and the
// error ends the scan. The innermost tag comes from getBatchPaths and the two before it from
// hasFiles.
TEST(ScanTest, PortWithoutFilesDirectoryFailsWithNestedTags) {
  testing_support::TempDir dir;
  makeTree(dir.path(), {"port1/", "port2/files/batch000000001/msg000000001"});
  auto [found, err] = hasFiles(dir.path(), nullptr, platform::RealDisk());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("jhsgsd: ksdjfk: fjjhi4: ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("port1"), std::string::npos) << err.Text();
}

// getPortDirs hands on the listing's error as it is, while hasFiles puts its own tag in front of
// the same text.
TEST(ScanTest, UnlistableRootFailsWithoutTags) {
  testing_support::TempDir dir;
  auto [ports, err] = getPortDirs(dir.path() / "missing", platform::RealDisk());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("open ", 0), 0u) << err.Text();
  auto [found, hasErr] = hasFiles(dir.path() / "missing", nullptr, platform::RealDisk());
  EXPECT_EQ(hasErr.Text().rfind("jdhfj: open ", 0), 0u) << hasErr.Text();
}

}  // namespace
}  // namespace mllp
