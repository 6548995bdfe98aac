// The uploader: a scheduler task that, every tick, starts one upload check on a task of its own
// unless the previous check is still running. A check moves the stored messages of every port
// directory to the central server and rotates the account password once a day.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include "cloud/mailbox/mailbox.h"
#include "mllp/journal/journal.h"
#include "mllp/status/status_book.h"
#include "platform/disk.h"
#include "platform/file_lock.h"

namespace mllp {

class Settings;

struct UploaderOptions {
  // Period of the scheduler's ticker; the first check starts one period after creation.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(10);
  // The password is changed at the end of the first logged-in check after it is older than this.
  std::chrono::system_clock::duration passwordMaxAge = std::chrono::hours(24);
  // Wall clock for the password's age; called on check tasks only.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Told how every check ended (a check that threw counts as failed), and of its progress while it
  // runs (CheckReport::Outcome::kUnderWay); called on check tasks.
  std::function<void(CheckReport)> report = [](CheckReport) {};
  // Where each delivery and failed attempt is recorded; empty: nowhere.
  std::shared_ptr<journal::Journal> journal{};
};

// The scheduler. It owns `running` and the ticker; a check reports its end through the mailbox,
// so at most one check runs at any time and ticks that come meanwhile are dropped, not queued.
class Uploader {
 public:
  // Starts the scheduler task at once; `checkFiles` runs on a task of its own at each tick that
  // finds no check running.
  Uploader(std::chrono::steady_clock::duration tick, std::function<void()> checkFiles);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;
  // Stops ticking and waits for a running check. The relay's uploader is never destroyed.
  ~Uploader();

 private:
  struct doneMsg {};
  struct stopMsg {};
  using Msg = std::variant<doneMsg, stopMsg>;

  void spin();
  // Waits for the next tick or message and handles it; false once asked to stop.
  bool serve(std::chrono::steady_clock::time_point& nextTick);
  void runCheck();

  const std::chrono::steady_clock::duration tick_;
  const std::function<void()> checkFiles_;

  mailbox::Mailbox<Msg> mailbox_;

  // Touched by the scheduler task alone (and by the destructor once that task has ended).
  bool running_ = false;
  std::thread check_;

  std::thread thread_;  // last member: starts once everything above exists
};

// The relay's uploader for the port directories directly under `root` (the relay root), read and
// deleted through `disk`, with the account and the password's age in `settings`; both must outlive
// it. Each port's turn takes its lock from `locks`.
std::unique_ptr<Uploader> NewUploader(std::filesystem::path root, platform::Disk& disk, Settings& settings,
                                      platform::FileLocker& locks, UploaderOptions options = {});

}  // namespace mllp
