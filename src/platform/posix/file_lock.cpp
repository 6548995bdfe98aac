#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

// flock, not fcntl: an fcntl lock belongs to the process, so a second open in the same process
// would take it again, and closing any descriptor of the file would drop it.
class FlockLock : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }  // closing the last descriptor releases the lock
  FlockLock(const FlockLock&) = delete;
  FlockLock& operator=(const FlockLock&) = delete;

 private:
  int fd_;
};

class FlockLocker : public FileLocker {
 public:
  errs::Result<std::unique_ptr<FileLock>> TryLock(const std::filesystem::path& file) override {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return {nullptr, errs::Error::New("open " + file.string() + ": " + std::strerror(errno))};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return {nullptr, errs::Error()};
      }
      return {nullptr, errs::Error::New("lock " + file.string() + ": " + std::strerror(err))};
    }
    return {std::make_unique<FlockLock>(fd), errs::Error()};
  }
};

}  // namespace

FileLocker& SystemFileLocks() {
  static FlockLocker* const locker = new FlockLocker();  // never destroyed, like the real disk
  return *locker;
}

}  // namespace platform
