#include "platform/file_lock.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

class HandleLock : public FileLock {
 public:
  explicit HandleLock(HANDLE h) : h_(h) {}
  ~HandleLock() override { CloseHandle(h_); }  // closing the handle releases its lock
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  HANDLE h_;
};

// The file is opened shared, so that every contender can open it; LockFileEx on the whole range is
// what excludes, and it conflicts between handles within one process too.
class LockFileLocker : public FileLocker {
 public:
  errs::Result<std::unique_ptr<FileLock>> TryLock(const std::filesystem::path& file) override {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, errs::Error::New("CreateFile " + errs::PathText(file) + ": error " + std::to_string(GetLastError()))};
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
        return {nullptr, errs::Error()};
      }
      return {nullptr, errs::Error::New("LockFileEx " + errs::PathText(file) + ": error " + std::to_string(err))};
    }
    return {std::make_unique<HandleLock>(h), errs::Error()};
  }
};

}  // namespace

FileLocker& SystemFileLocks() {
  static LockFileLocker* const locker = new LockFileLocker();  // never destroyed, like the real disk
  return *locker;
}

}  // namespace platform
