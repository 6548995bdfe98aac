#include "platform/fileflush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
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

}  // namespace

errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  if (::close(fd) != 0) {
    return sysError("close", file);
  }
  return errs::Error();
}

errs::Error FlushFiles(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return sysError("open", file);
    }
#if defined(__linux__)
    // Flushing files one by one costs a journal commit each; one syncfs commits them all together.
    if (files.size() > 1) {
      errs::Error err;
      if (::syncfs(fd) != 0) {
        err = sysError("syncfs", file);
      }
      ::close(fd);
      return err;
    }
#endif
    if (errs::Error err = syncAndClose(fd, file)) {
      return err;
    }
  }
  return errs::Error();
}

errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return sysError("rename", from);
  }
  return errs::Error();
}

errs::Error FlushDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open", dir);
  }
  return syncAndClose(fd, dir);
}

}  // namespace platform
