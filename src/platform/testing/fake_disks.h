// Disks that fail on purpose, for tests of everything that writes through platform::Disk.
//
// FaultyDisk passes each operation to another disk, except the one it was told to fail, and tells
// an observer after each one: a test fails exactly the step it means to, or looks at the disk
// between any two steps.
//
// PowerLossDisk keeps its files in memory and remembers what was flushed. Crash() throws away
// whatever was not: a file's unflushed data (it comes back as its last flushed content, or empty),
// and each directory's entries made, renamed or removed since its last flush. CrashAfter(n) turns
// the power off after the next n operations, so a test can crash between any two of them.
// This is what the real disk promises on both systems: a name (new, renamed or removed) is on the
// disk only once its directory is flushed (POSIX: fsync of the directory; Windows: FlushFileBuffers
// on the directory opened with backup semantics), a file's content once the file is flushed or its
// whole file system is (Linux: syncfs).
// FailWriteBack() models a disk error the system meets writing back cached data: that data never
// reaches the disk, and every whole-file-system flush handle reports the error once, as Linux does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/disk.h"

namespace platform::testing {

// kRead covers ReadFile, ReadRange, FileSize and Exists.
enum class DiskOp { kWrite, kFlushFiles, kRename, kFlushDirectory, kMakeDirectory, kList, kRemove, kRead, kAppend };

const char* DiskOpName(DiskOp op);

class FaultyDisk : public Disk {
 public:
  explicit FaultyDisk(Disk& inner) : inner_(inner) {}

  // The nth (from 1) operation of kind `op` from now on fails without reaching the inner disk.
  void FailNth(DiskOp op, int n);
  // Fails, besides, every operation for which it answers true (given the kind and first path).
  std::function<bool(DiskOp, const std::filesystem::path&)> refuse;
  // Called after every operation, failed or not, with its kind and its (first) path.
  std::function<void(DiskOp, const std::filesystem::path&)> after;
  // Injected failures pass by themselves (platform::IsPassingFailure) while this is set; they last
  // otherwise. May be changed while another thread uses the disk.
  std::atomic<bool> failuresPass{false};
  // Answered by Facts instead of the inner disk's facts when set.
  std::optional<FileSystemFacts> facts;
  // The kind of every flush of file content, in order: a file's own (kEachFile) or the whole file
  // system's. Both count as DiskOp::kFlushFiles.
  std::vector<FlushMode> flushModes;

  errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access) override;
  // A write, then a flush: either can fail on its own.
  errs::Error WriteFlushedFile(const std::filesystem::path& file, std::string_view data, FileAccess access) override;
  errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir) override;
  errs::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  errs::Error FlushDirectory(const std::filesystem::path& dir) override;
  errs::Result<bool> MakeDirectory(const std::filesystem::path& dir) override;
  errs::Result<std::vector<DiskEntry>> List(const std::filesystem::path& dir) override;
  errs::Error Remove(const std::filesystem::path& path) override;
  FileSystemFacts Facts(const std::filesystem::path& dir) override;
  errs::Result<std::string> ReadFile(const std::filesystem::path& file) override;
  // Each call counts as one read.
  errs::Result<size_t> ReadRange(const std::filesystem::path& file, int64_t offset, std::span<char> into) override;
  errs::Result<int64_t> FileSize(const std::filesystem::path& file) override;
  errs::Result<bool> Exists(const std::filesystem::path& path) override;
  errs::Error AppendFile(const std::filesystem::path& file, std::string_view data) override;

 private:
  class Flusher;

  // The text of an injected failure of `op` on `path`.
  errs::Error injected(DiskOp op, const std::filesystem::path& path) const;
  // Counts the operation; true when it is one to fail.
  bool failsNow(DiskOp op, const std::filesystem::path& path);
  template <class Result, class Call>
  Result run(DiskOp op, const std::filesystem::path& path, Result failed, Call call);

  Disk& inner_;
  std::mutex countdownMutex_;  // ranges are read from several threads at once
  std::map<DiskOp, int> countdown_;  // operations of each kind left before the failing one
};

class PowerLossDisk : public Disk {
 public:
  // An empty disk holding only its root directory "/"; its facts are ext4 on a current kernel.
  PowerLossDisk();

  FileSystemFacts facts;

  // The power goes off after `n` more operations: each later one fails until Crash().
  void CrashAfter(int n);
  // Loses everything not flushed, and turns the power on again.
  void Crash();
  // Puts everything on the disk, as an orderly shutdown would.
  void FlushAll();
  // The write-back of every file's unflushed data fails now (see above).
  void FailWriteBack();
  // Every file reachable from the root, by path, with its content now.
  std::map<std::filesystem::path, std::string> Files() const;
  int Operations() const { return operations_; }

  errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access) override;
  // A write, then a flush of the file: two operations, with a power cut possible between them.
  errs::Error WriteFlushedFile(const std::filesystem::path& file, std::string_view data, FileAccess access) override;
  // Each handle remembers the write-back errors it has reported; its flushes count as operations.
  errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir) override;
  errs::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  errs::Error FlushDirectory(const std::filesystem::path& dir) override;
  errs::Result<bool> MakeDirectory(const std::filesystem::path& dir) override;
  errs::Result<std::vector<DiskEntry>> List(const std::filesystem::path& dir) override;
  errs::Error Remove(const std::filesystem::path& path) override;
  FileSystemFacts Facts(const std::filesystem::path&) override { return facts; }
  errs::Result<std::string> ReadFile(const std::filesystem::path& file) override;
  // May be called from several threads at once, while no other operation runs.
  errs::Result<size_t> ReadRange(const std::filesystem::path& file, int64_t offset, std::span<char> into) override;
  errs::Result<int64_t> FileSize(const std::filesystem::path& file) override;
  errs::Result<bool> Exists(const std::filesystem::path& path) override;
  // An appended file's new name, like a written one's, is on the disk once its directory is flushed.
  errs::Error AppendFile(const std::filesystem::path& file, std::string_view data) override;

 private:
  class Flusher;

  struct Node {
    bool isDir = false;
    std::string data;
    std::string durableData;  // what a crash leaves; empty until the first flush
    bool writeBackFailed = false;  // data never reaches the disk: no flush makes it durable
    std::map<std::string, int> entries;
    std::map<std::string, int> durableEntries;
  };

  // False (and counted) while the power is on; the power goes off when the countdown ends.
  bool powerOff();
  errs::Error flushFile(const std::filesystem::path& file);
  // Flushes everything for a handle that has reported `reported` write-back errors so far.
  errs::Error flushWhole(int& reported);
  // The node at `path`, or -1.
  int find(const std::filesystem::path& path) const;
  // The directory node holding `path`'s last element, or -1.
  int parentOf(const std::filesystem::path& path) const;
  int newNode(bool isDir);
  void listFiles(int dir, const std::filesystem::path& at, std::map<std::filesystem::path, std::string>& out) const;

  std::mutex rangeMutex_;
  std::vector<Node> nodes_;
  int operations_ = 0;
  int untilCrash_ = -1;  // operations left before the power goes off; -1: never
  bool off_ = false;
  int writeBackErrors_ = 0;  // how many write-backs failed, ever
};

}  // namespace platform::testing
