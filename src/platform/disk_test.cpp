#include "platform/disk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/fake_disks.h"
#include "testing/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::DiskOp;
using testing::PowerLossDisk;

TEST(ChooseFlush, WholeFileSystemOnlyWhereItFlushesAndReportsErrors) {
  struct Case {
    const char* what;
    FileSystemFacts facts;
    bool force;
    FlushMode want;
  } cases[] = {
      {"ext4, 6.1", {0xEF53, 6, 1}, false, FlushMode::kWholeFileSystem},
      {"XFS, 5.8", {0x58465342, 5, 8}, false, FlushMode::kWholeFileSystem},
      {"btrfs, 5.10", {0x9123683E, 5, 10}, false, FlushMode::kWholeFileSystem},
      {"ext4, 5.7", {0xEF53, 5, 7}, false, FlushMode::kEachFile},
      {"ext4, 4.19", {0xEF53, 4, 19}, false, FlushMode::kEachFile},
      {"ext4, forced", {0xEF53, 6, 1}, true, FlushMode::kEachFile},
      {"FUSE", {0x65735546, 6, 1}, false, FlushMode::kEachFile},
      {"NFS", {0x6969, 6, 1}, false, FlushMode::kEachFile},
      {"SMB", {0xFE534D42, 6, 1}, false, FlushMode::kEachFile},
      {"overlayfs", {0x794C7630, 6, 1}, false, FlushMode::kEachFile},
      {"tmpfs", {0x01021994, 6, 1}, false, FlushMode::kEachFile},
      {"unknown (Windows)", {0, 0, 0}, false, FlushMode::kEachFile},
  };
  for (const Case& c : cases) {
    FlushChoice choice = ChooseFlush(c.facts, c.force);
    EXPECT_EQ(choice.mode, c.want) << c.what;
    EXPECT_FALSE(choice.why.empty()) << c.what;
  }
}

// Each directory made is flushed into its parent before anything is put in it.
TEST(MakeDirectories, FlushesEachNewDirectoryIntoItsParent) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "a");
  testing::FaultyDisk disk(RealDisk());
  std::vector<std::string> ops;
  disk.after = [&](DiskOp op, const fs::path& path) {
    if (op != DiskOp::kMakeDirectory) {
      ops.push_back(std::string(testing::DiskOpName(op)) + " " + fs::relative(path, dir.path()).generic_string());
    }
  };
  ASSERT_FALSE(MakeDirectories(disk, dir.path() / "a" / "b" / "c"));
  EXPECT_EQ(ops, (std::vector<std::string>{"directory flush a", "directory flush a/b"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));

  ops.clear();
  ASSERT_FALSE(MakeDirectories(disk, dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(ops.empty()) << "nothing made, nothing flushed";

  disk.FailNth(DiskOp::kFlushDirectory, 1);
  EXPECT_TRUE(MakeDirectories(disk, dir.path() / "a" / "d"));
}

// Written and flushed in one call: the real disk leaves the whole content under the name; a test
// disk makes it a write and a flush, each of which can fail, so no write skips a flush.
TEST(WriteFlushedFile, WritesWholeAndFailsAtEitherStep) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "m";
  const std::string data(100000, 'x');
  ASSERT_FALSE(RealDisk().WriteFlushedFile(file, data, FileAccess::kShared));
  EXPECT_EQ(fs::file_size(file), data.size());
  EXPECT_TRUE(RealDisk().WriteFlushedFile(dir.path() / "none" / "m", data, FileAccess::kShared));

  struct Case {
    std::optional<DiskOp> fail;
    std::vector<std::string> ops;
  } cases[] = {
      {std::nullopt, {"write", "flush"}},
      {DiskOp::kWrite, {"write"}},
      {DiskOp::kFlushFiles, {"write", "flush"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail ? testing::DiskOpName(*c.fail) : "no failure");
    testing::FaultyDisk disk(RealDisk());
    std::vector<std::string> ops;
    disk.after = [&](DiskOp op, const fs::path&) { ops.push_back(testing::DiskOpName(op)); };
    if (c.fail) {
      disk.FailNth(*c.fail, 1);
    }
    EXPECT_EQ(static_cast<bool>(disk.WriteFlushedFile(file, "y", FileAccess::kShared)), c.fail.has_value());
    EXPECT_EQ(ops, c.ops);
  }
}

// The real directory flush opens the directory itself (on Windows with backup semantics and write
// access): a directory renamed into is flushed, a missing one is an error, never a silent success.
TEST(FlushDirectory, FlushesTheDirectoryItselfAndFailsWhereThereIsNone) {
  testing_support::TempDir dir;
  ASSERT_FALSE(RealDisk().WriteFlushedFile(dir.path() / "tmp1", "x", FileAccess::kShared));
  ASSERT_FALSE(RealDisk().Rename(dir.path() / "tmp1", dir.path() / "msg1"));
  errs::Error err = RealDisk().FlushDirectory(dir.path());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(RealDisk().FlushDirectory(dir.path() / "missing"));
}

// The move that sets a message aside or puts it back: into another directory, never over a file of
// that name, on the real disk and on the fake that tests of its callers use alike.
TEST(RenameNoReplace, MovesAcrossDirectoriesButNeverOverAFile) {
  testing_support::TempDir dir;
  PowerLossDisk fake;
  struct Case {
    const char* what;
    Disk& disk;
    fs::path root;
  } cases[] = {{"real", RealDisk(), dir.path()}, {"power-loss fake", fake, "/"}};
  for (const Case& c : cases) {
    Disk& disk = c.disk;
    ASSERT_FALSE(MakeDirectories(disk, c.root / "a")) << c.what;
    ASSERT_FALSE(MakeDirectories(disk, c.root / "b")) << c.what;
    ASSERT_FALSE(disk.WriteFlushedFile(c.root / "a" / "msg1", "one", FileAccess::kShared)) << c.what;
    ASSERT_FALSE(disk.WriteFlushedFile(c.root / "a" / "msg2", "two", FileAccess::kShared)) << c.what;

    errs::Error moved = disk.RenameNoReplace(c.root / "a" / "msg1", c.root / "b" / "msg1");
    EXPECT_FALSE(moved) << c.what << ": " << moved.Text();
    ASSERT_FALSE(disk.WriteFlushedFile(c.root / "a" / "msg1", "newer", FileAccess::kShared)) << c.what;
    EXPECT_TRUE(disk.RenameNoReplace(c.root / "a" / "msg1", c.root / "b" / "msg1")) << c.what;

    auto [a, aErr] = disk.List(c.root / "a");
    auto [b, bErr] = disk.List(c.root / "b");
    EXPECT_EQ(a.size(), 2u) << c.what << ": the refused move left its source";
    EXPECT_EQ(b.size(), 1u) << c.what;
  }
  std::ifstream kept(dir.path() / "b" / "msg1");
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one") << "the refused move replaced the file";
}

// Where the system has one, the whole-file-system flush works through a handle on the queue's
// directory; on Windows, which has none an unprivileged service may use, it is refused.
TEST(OpenFileSystemFlush, FlushesThroughOneHandleWhereTheSystemHasIt) {
  testing_support::TempDir dir;
  auto [flush, err] = RealDisk().OpenFileSystemFlush(dir.path());
#if defined(__linux__)
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(RealDisk().WriteNewFile(dir.path() / "m", "x", FileAccess::kShared));
  EXPECT_FALSE(flush->Flush());
  EXPECT_FALSE(flush->Flush());
  EXPECT_TRUE(RealDisk().OpenFileSystemFlush(dir.path() / "missing").second);
#else
  EXPECT_TRUE(err);
  EXPECT_EQ(flush, nullptr);
#endif
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "f.json";
  ASSERT_FALSE(ReplaceFile(RealDisk(), file, "first", FileAccess::kOwnerOnly));
  ASSERT_FALSE(ReplaceFile(RealDisk(), file, "second", FileAccess::kOwnerOnly));
  EXPECT_EQ(fs::file_size(file), 6u);
  EXPECT_FALSE(fs::exists(dir.path() / "f.json.tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// The reads and the append behave alike on the real disk and on the power-loss fake, which tests of
// everything above the disk stand on.
TEST(DiskReads, ReadSizeExistsAndAppendAgreeOnRealAndFakeDisks) {
  testing_support::TempDir dir;
  testing::PowerLossDisk fake;
  struct Case {
    const char* name;
    Disk& disk;
    fs::path at;
  } cases[] = {{"real", RealDisk(), dir.path()}, {"power-loss fake", fake, "/"}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.at / "journal.jsonl";
    EXPECT_FALSE(c.disk.Exists(file).first);
    EXPECT_TRUE(c.disk.ReadFile(file).second);
    EXPECT_TRUE(c.disk.FileSize(file).second);
    ASSERT_FALSE(c.disk.AppendFile(file, "one\n"));
    ASSERT_FALSE(c.disk.AppendFile(file, "two\n"));
    EXPECT_TRUE(c.disk.Exists(file).first);
    EXPECT_EQ(c.disk.ReadFile(file).first, "one\ntwo\n");
    EXPECT_EQ(c.disk.FileSize(file).first, 8);
    EXPECT_TRUE(c.disk.Exists(c.at).first);
  }
}

TEST(DiskReads, AnAppendNotFlushedIsLostWithThePower) {
  testing::PowerLossDisk disk;
  ASSERT_FALSE(disk.AppendFile("/j", "kept\n"));
  auto [flush, err] = disk.OpenFileSystemFlush("/");
  ASSERT_FALSE(err);
  ASSERT_FALSE(flush->Flush());
  ASSERT_FALSE(disk.AppendFile("/j", "lost\n"));
  disk.Crash();
  EXPECT_EQ(disk.ReadFile("/j").first, "kept\n");
}

}  // namespace
}  // namespace platform
