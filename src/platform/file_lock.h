// Exclusive locks on files, between processes and between threads of one process alike: the
// relay's uploader and an operator's command (hold, release) each take a port's lock before they
// touch that port's queue, so neither ever sees the other's work half done.
//
// POSIX: flock(LOCK_EX) on a descriptor of its own, which conflicts with every other open of the
// file, in this process or another. Windows: LockFileEx, exclusive, on a handle of its own. The
// lock goes with its holder: released when the holder is destroyed, or by the system when the
// process ends, however it ends, so a crash never leaves a port locked.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "cloud/errs/errors.h"

namespace platform {

// A lock held for as long as it lives.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Where locks are taken; SystemFileLocks() is the operating system's, tests may hand their own.
class FileLocker {
 public:
  virtual ~FileLocker() = default;
  // Takes the lock on `file` (created when missing) if no one holds it; null, without an error,
  // when someone does.
  virtual errs::Result<std::unique_ptr<FileLock>> TryLock(const std::filesystem::path& file) = 0;
};

// The operating system's locks; lives for the whole process.
FileLocker& SystemFileLocks();

// Waits up to `timeout` for the lock, trying again every `poll`; null, without an error, when
// it was held all that time.
errs::Result<std::unique_ptr<FileLock>> LockWithin(FileLocker& locker, const std::filesystem::path& file,
                                                   std::chrono::steady_clock::duration timeout,
                                                   std::chrono::steady_clock::duration poll);

}  // namespace platform
