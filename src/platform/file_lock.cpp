/*
 * Polls a locker until it yields a lock or an error, or the time is up; even a zero timeout gets
 * one try.
 */
#include "platform/file_lock.h"

#include <algorithm>
#include <thread>

namespace platform {

errs::Result<std::unique_ptr<FileLock>> LockWithin(FileLocker& locker, const std::filesystem::path& file,
                                                   std::chrono::steady_clock::duration timeout,
                                                   std::chrono::steady_clock::duration poll) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto [lock, err] = locker.TryLock(file);
    if (err || lock) {
      return {std::move(lock), err};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) {
      return {nullptr, errs::Error()};
    }
    // Cuts the last sleep at the deadline, after which one more try follows.
    std::this_thread::sleep_for(std::min(poll, giveUp - now));
  }
}

}  // namespace platform
