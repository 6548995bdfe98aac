#include "platform/filesecurity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string failed(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

std::string writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::string();
}

// Makes the rename itself survive a crash; a file system that cannot flush a directory loses nothing
// worse than the rename, so a failure here is not reported.
void flushDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

errs::Error ReplaceFilePrivately(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // A leftover from a crash may carry other permissions; O_EXCL below gets a fresh file with ours.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errs::Error::New(failed("open", tmp, errno));
  }
  std::string failure = writeAll(fd, bytes);
  if (failure.empty() && ::fsync(fd) != 0) {
    failure = std::strerror(errno);
  }
  if (::close(fd) != 0 && failure.empty()) {
    failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return errs::Error::New("write " + tmp.string() + ": " + failure);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errs::Error::New(failed("rename", file, err));
  }
  flushDir(file.parent_path());
  return errs::Error();
}

}  // namespace platform
