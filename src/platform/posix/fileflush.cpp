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

namespace platform::os {
namespace {

errs::Error sysError(const char* op, const std::filesystem::path& path) {
  return errs::Error::New(std::string(op) + " " + path.string() + ": " + std::strerror(errno));
}

// Flushes whatever `fd` names with fsync, which also covers directories; closes it on every way out.
errs::Error syncAndClose(int fd, const std::filesystem::path& path) {
  errs::Error err;
  if (::fsync(fd) != 0) {
    err = sysError("fsync", path);
  }
  if (::close(fd) != 0 && !err) {
    err = sysError("close", path);
  }
  return err;
}

errs::Error flushEach(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return sysError("open", file);
    }
    if (errs::Error err = syncAndClose(fd, file)) {
      return err;
    }
  }
  return errs::Error();
}

}  // namespace

errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access, bool flush) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (access == FileAccess::kOwnerOnly) {
    // A file left by a crash may carry other permissions; O_EXCL gets a fresh one with ours.
    ::unlink(file.c_str());
    flags |= O_EXCL;
  }
  int fd = ::open(file.c_str(), flags, access == FileAccess::kOwnerOnly ? 0600 : 0644);
  if (fd < 0) {
    return sysError("open", file);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      errs::Error err = sysError("write", file);
      ::close(fd);
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush) {
    return syncAndClose(fd, file);
  }
  if (::close(fd) != 0) {
    return sysError("close", file);
  }
  return errs::Error();
}

errs::Error FlushFiles(const std::vector<std::filesystem::path>& files, FlushMode mode) {
#if defined(__linux__)
  // Flushing files one by one costs a journal commit each; one syncfs commits them all together.
  // A single file costs one commit either way, and fsync does not wait for other writers' data.
  if (mode == FlushMode::kWholeFileSystem && files.size() > 1) {
    int fd = ::open(files.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return sysError("open", files.front());
    }
    errs::Error err;
    if (::syncfs(fd) != 0) {
      err = sysError("syncfs", files.front());
    }
    ::close(fd);
    return err;
  }
#else
  (void)mode;
#endif
  return flushEach(files);
}

errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return sysError("rename", from);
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
