/*
 * Writes, renames and flushes files through POSIX calls; failures come back as a text with the
 * operation, the path and the errno message. Durability is built from steps the caller combines:
 * contents are flushed per file by WriteNewFile or for a whole file system through the handle from
 * OpenFileSystemFlush, then a rename gives the final name and FlushDirectory makes that name last.
 * Nothing here does the whole sequence by itself.
 */
#include "platform/fileflush.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace platform::os {
namespace {

// Reads errno, so it must run right after the failing call, before a close can overwrite it.
errs::Error sysError(const char* op, const std::filesystem::path& path) {
  return errs::Error::New(std::string(op) + " " + path.string() + ": " + std::strerror(errno));
}

// Flushes whatever `fd` names with fsync, which also covers directories; closes it on every way out.
errs::Error syncAndClose(int fd, const std::filesystem::path& path) {
  errs::Error err;
  if (::fsync(fd) != 0) {
    err = sysError("fsync", path);
  }
  // Closes even after a failed fsync, but the first error is the one reported.
  if (::close(fd) != 0 && !err) {
    err = sysError("close", path);
  }
  return err;
}

// One write may take only part of the data: of 10 bytes with 4 accepted, the next round sends the
// remaining 6.
errs::Error writeAll(int fd, std::string_view data, const std::filesystem::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return sysError("write", file);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return errs::Error();
}

#if defined(__linux__)
class Syncfs : public FileSystemFlush {
 public:
  // Takes ownership of `fd`; the destructor closes it.
  Syncfs(int fd, std::filesystem::path dir) : fd_(fd), dir_(std::move(dir)) {}
  ~Syncfs() override { ::close(fd_); }
  Syncfs(const Syncfs&) = delete;
  Syncfs& operator=(const Syncfs&) = delete;

  errs::Error Flush() override {
    if (::syncfs(fd_) != 0) {
      return sysError("syncfs", dir_);
    }
    return errs::Error();
  }

 private:
  const int fd_;  // its error cursor is what makes a write-back error reach this owner (disk.h)
  const std::filesystem::path dir_;
};
#endif

}  // namespace

errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access, bool flush) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (access == FileAccess::kOwnerOnly) {
    // A file left by a crash may carry other permissions; O_EXCL gets a fresh one with ours.
    ::unlink(file.c_str());
    flags |= O_EXCL;
  }
  // The mode counts only when the file is created, and the umask reduces it; without O_EXCL an
  // existing file is emptied and keeps its permissions.
  int fd = ::open(file.c_str(), flags, access == FileAccess::kOwnerOnly ? 0600 : 0644);
  if (fd < 0) {
    return sysError("open", file);
  }
  if (errs::Error err = writeAll(fd, data, file)) {
    ::close(fd);
    // The partly written file stays on disk; removing it is left to the caller.
    return err;
  }
  if (flush) {
    return syncAndClose(fd, file);
  }
  if (::close(fd) != 0) {
    return sysError("close", file);
  }
  return errs::Error();
}

errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir) {
#if defined(__linux__)
  // An empty path means the current directory: parent_path() of a bare file name is empty.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {nullptr, sysError("open", dir)};
  }
  return {std::make_unique<Syncfs>(fd, dir), errs::Error()};
#else
  return {nullptr, errs::Error::New("no whole-file-system flush on this system: " + dir.string())};
#endif
}

// An existing `to` is replaced in one step.
errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return sysError("rename", from);
  }
  return errs::Error();
}

// renameat2 refuses atomically where the file system supports it; elsewhere (and where the kernel
// or the file system lacks it) a hard link, which also never replaces, then the old name's removal.
errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return errs::Error();
  }
  // These two mean the flag or the call is unsupported, so the link is tried; anything else, such
  // as EEXIST for a taken name, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) {
    return sysError("rename", from);
  }
#endif
  if (::link(from.c_str(), to.c_str()) != 0) {
    return sysError("link", from);
  }
  // Until this succeeds the file has both names, and a failure here leaves both in place.
  if (::unlink(from.c_str()) != 0) {
    return sysError("unlink", from);
  }
  return errs::Error();
}

errs::Error FlushDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open", dir);
  }
  return syncAndClose(fd, dir);
}

// O_APPEND puts each write at the current end of the file; nothing is flushed to disk here.
errs::Error AppendFile(const std::filesystem::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return sysError("open", file);
  }
  errs::Error err = writeAll(fd, data, file);
  if (::close(fd) != 0 && !err) {
    err = sysError("close", file);
  }
  return err;
}

// A failed query is no error: its fields keep their defaults. A release of "6.1.0-13" gives major
// 6 and minor 1.
FileSystemFacts FactsOf(const std::filesystem::path& dir) {
  FileSystemFacts facts;
#if defined(__linux__)
  struct statfs fs {};
  if (::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0) {
    facts.type = static_cast<uint64_t>(fs.f_type);
  }
  struct utsname name {};
  if (::uname(&name) == 0) {
    std::sscanf(name.release, "%d.%d", &facts.kernelMajor, &facts.kernelMinor);
  }
#else
  (void)dir;
#endif
  return facts;
}

}  // namespace platform::os
