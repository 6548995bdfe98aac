// The disk as the queue, the settings store, the journal and the uploader see it: the few file
// operations they make (writes and reads), behind one interface so that tests can hand them a disk that fails or loses power on
// purpose (platform/testing/). RealDisk() is the operating system's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"

namespace platform {

struct DiskEntry {
  std::filesystem::path path;
  bool isDir = false;
};

// How a group of files is put on the disk.
enum class FlushMode {
  kEachFile,         // each file flushed through the handle that wrote it
  kWholeFileSystem,  // one flush of the whole file system (syncfs) for the group
};

// A flush of a whole file system through one handle, held by its owner for as long as it writes.
// The kernel reports a write-back error to a flush through a handle only once, and only when the
// error came after the handle was opened: a handle opened afresh for each flush would miss an
// error that any other flush of the file system (another port, an outside `sync -f`, a backup
// agent) had seen first, and a failed write would pass for a stored one. Opened before its owner
// writes anything, the one handle reports every later error, once, to that owner.
class FileSystemFlush {
 public:
  virtual ~FileSystemFlush() = default;
  // Puts every file's content and every directory entry of the file system on the disk. Fails
  // when a write-back on the file system failed since the last call, or since the handle opened.
  virtual errs::Error Flush() = 0;
};

enum class FileAccess {
  kShared,     // readable by all, writable by the owner
  kOwnerOnly,  // readable by the owner only (POSIX 0600; on Windows SYSTEM, Administrators, the writer)
};

// What decides whether a whole-file-system flush can be trusted.
struct FileSystemFacts {
  uint64_t type = 0;  // the file system's magic number (statfs f_type on Linux); 0 where unknown
  int kernelMajor = 0;  // the running Linux kernel's version; 0 elsewhere
  int kernelMinor = 0;
};

class Disk {
 public:
  virtual ~Disk() = default;

  // Creates (replacing any file of that name) and writes the file. The data may still sit in the
  // system's cache: a FileSystemFlush of its file system puts it on the disk.
  virtual errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access) = 0;
  // WriteNewFile, then a flush of that one file through the handle that wrote it: its content is on
  // the disk when this returns (its name is not, until FlushDirectory).
  virtual errs::Error WriteFlushedFile(const std::filesystem::path& file, std::string_view data, FileAccess access) = 0;
  // A handle for whole-file-system flushes of the file system holding `dir`; an error where the
  // system has no such flush (ChooseFlush never picks it there).
  virtual errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir) = 0;
  // Renames `from` to `to`, replacing `to`, within one directory; FlushDirectory of that directory
  // puts the new name on the disk.
  virtual errs::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to`, also into another directory of the same file system, but fails and
  // changes nothing when `to` exists; flushing both directories puts the move on the disk.
  virtual errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Puts the directory's entries (names created, renamed or removed in it) on the disk.
  virtual errs::Error FlushDirectory(const std::filesystem::path& dir) = 0;
  // Creates one directory whose parent exists; answers whether it was created (false: it existed).
  virtual errs::Result<bool> MakeDirectory(const std::filesystem::path& dir) = 0;
  // The entries of the directory, in no particular order.
  virtual errs::Result<std::vector<DiskEntry>> List(const std::filesystem::path& dir) = 0;
  // Removes a file, or a directory with everything in it; a missing path is no failure.
  virtual errs::Error Remove(const std::filesystem::path& path) = 0;
  virtual FileSystemFacts Facts(const std::filesystem::path& dir) = 0;

  // The whole content of a file; the failure reads "open <file>: <reason>" (or "read …"), marked
  // when it passes by itself (IsPassingFailure).
  virtual errs::Result<std::string> ReadFile(const std::filesystem::path& file) = 0;
  // Up to `into.size()` bytes of a file from byte `offset` into `into`; fewer only where the file
  // ends. The failure reads like ReadFile's. Several threads may read at once.
  virtual errs::Result<size_t> ReadRange(const std::filesystem::path& file, int64_t offset, std::span<char> into) = 0;
  // The size of a file in bytes.
  virtual errs::Result<int64_t> FileSize(const std::filesystem::path& file) = 0;
  // Whether anything exists at `path`; an error only when that cannot be told.
  virtual errs::Result<bool> Exists(const std::filesystem::path& path) = 0;
  // Appends `data` to `file`, created (readable by all) when missing, in one write at the file's
  // end, so that what two processes append never interleaves. Not flushed.
  virtual errs::Error AppendFile(const std::filesystem::path& file, std::string_view data) = 0;
};

// The operating system's disk; lives for the whole process.
Disk& RealDisk();

// The mark a failure's text ends with when it passes by itself (descriptors or memory short for a
// moment, an interrupted call), so a caller holding something good may keep it and try again later.
inline constexpr std::string_view kPassingFailureMark = "(for now)";
bool IsPassingFailure(const errs::Error& err);

// Creates `dir` and any missing parents; each directory created is flushed into its parent, so
// nothing put in it later rests on an entry the disk may not have. An existing directory is success.
errs::Error MakeDirectories(Disk& disk, const std::filesystem::path& dir);

// Replaces `file` with `bytes` so that a crash leaves the old or the new content, never a part: a
// temporary file beside it (created with `access`), flushed, renamed over `file`, the directory
// flushed. On a failure before the rename `file` is as it was and no temporary file remains.
errs::Error ReplaceFile(Disk& disk, const std::filesystem::path& file, std::string_view bytes, FileAccess access);

// How a port directory's groups are flushed, and why, in words for the log.
struct FlushChoice {
  FlushMode mode;
  std::string why;
};

// The whole-file-system flush only where it is known both to flush and to report write-back
// errors: a local kernel file system that implements it (ext2/3/4, XFS, btrfs, F2FS, JFS) on
// Linux 5.8 or later. FUSE and network file systems, older kernels, Windows and anything unknown
// flush each file. `forceEachFile` (the operator's setting) always flushes each file.
FlushChoice ChooseFlush(const FileSystemFacts& facts, bool forceEachFile);

}  // namespace platform
