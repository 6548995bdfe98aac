/*
 * Runs a check function at a steady tick, each check on a thread of its own. spin loops on serve,
 * which gets either a timeout, meaning a tick, or a message: doneMsg from runCheck clears the way
 * for the next check, stopMsg from the destructor ends the loop. NewUploader builds the check that
 * delivers the ports and wraps it so that its outcome and duration are reported.
 */
#include "mllp/outgoing/uploader.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/store/settings.h"
#include "mllp/outgoing/check.h"
#include "mllp/outgoing/rotation.h"

namespace mllp {

Uploader::Uploader(std::chrono::steady_clock::duration tick, std::function<void()> checkFiles)
    : tick_(tick), checkFiles_(std::move(checkFiles)), thread_([this] { spin(); }) {}

Uploader::~Uploader() {
  // The scheduler must end before check_ is looked at here, or both threads could join it. A check
  // still running then posts a doneMsg that nobody takes.
  mailbox_.Post(stopMsg{});
  thread_.join();
  if (check_.joinable()) {
    check_.join();
  }
}

void Uploader::spin() {
  try {
    auto nextTick = std::chrono::steady_clock::now() + tick_;
    while (serve(nextTick)) {
    }
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "Recovered", e.what());
  } catch (...) {
    logger::Log("lkjgne", "Recovered", "unknown exception");
  }
  // The scheduler has ended: no further check starts.
}

bool Uploader::serve(std::chrono::steady_clock::time_point& nextTick) {
  std::optional<Msg> msg = mailbox_.TakeUntil(nextTick);
  if (!msg) {
    // Ticks that fell due while the scheduler was busy are dropped, not queued.
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s tick, nextTick at 10 and now at 35, it moves to 20, 30 and 40: one check starts,
    // not three. The tick must be above zero for the loop to end.
    while (nextTick <= now) {
      nextTick += tick_;
    }
    if (!running_) {
      running_ = true;
      check_ = std::thread([this] { runCheck(); });
    }
    return true;
  }
  if (std::holds_alternative<stopMsg>(*msg)) {
    return false;
  }
  check_.join();  // the check has ended: its last act was to post this message
  running_ = false;
  return true;
}

void Uploader::runCheck() {
  try {
    checkFiles_();
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "Recovered", e.what());
  } catch (...) {
    logger::Log("lkjgne", "Recovered", "unknown exception");
  }
  // Posted after an exception too; otherwise running_ would stay true and no later check would
  // start.
  mailbox_.Post(doneMsg{});
}

std::unique_ptr<Uploader> NewUploader(std::filesystem::path root, platform::Disk& disk, Settings& settings,
                                      platform::FileLocker& locks, UploaderOptions options) {
  UploadCheckOptions checkOptions;
  checkOptions.delivery.portLock = PortLocking{&locks, kPortLockWait, kPortLockPoll};
  checkOptions.delivery.journal = options.journal;
  // Copied here, since the lambda below moves options.report away.
  checkOptions.progress = options.report;
  auto check = std::make_shared<UploadCheck>(std::move(root), settings,
                                             PasswordRotation(options.passwordMaxAge, std::move(options.now)),
                                             disk, std::move(checkOptions));
  return std::make_unique<Uploader>(options.tick, [check, report = std::move(options.report)] {
    const auto began = std::chrono::steady_clock::now();
    try {
      CheckReport done = check->checkFiles();
      done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      report(std::move(done));
    } catch (const std::exception& e) {
      report(CheckReport{CheckReport::Outcome::kFailed, 0, std::string("lkjgne Recovered ") + e.what()});
      // Rethrown so that runCheck logs it as well.
      throw;
    }
  });
}

}  // namespace mllp
