/*
 * Keeps the relay's status figures on one thread, so the book needs no lock: the public methods
 * only post messages, and the loop applies them one at a time. Some messages cause a write at
 * once, while others leave the book with a due time, and the loop then waits no longer than that.
 * The destructor posts a stop message and joins, and a write still owed is made before the thread
 * ends.
 */
#include "mllp/status/status_task.h"

#include <optional>
#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp {

StatusTask::StatusTask(platform::Disk& disk, StatusTaskOptions options)
    : disk_(disk), options_(std::move(options)), book_(options_.start, options_.alerts), thread_([this] {
        // Resumed before the loop starts, so that the first write already carries the earlier
        // run's history instead of overwriting it with an empty one.
        book_.resume(options_.history);
        spin();
      }) {}

StatusTask::~StatusTask() {
  mailbox_.Post(stopMsg{});
  thread_.join();
}

void StatusTask::PortStarted(std::string port, int64_t queued) {
  mailbox_.Post(portStartedMsg{std::move(port), queued});
}

void StatusTask::Received(std::string port, int64_t n) { mailbox_.Post(receivedMsg{std::move(port), n}); }

void StatusTask::TlsLoaded(std::string port, platform::TlsIdentityFacts facts) {
  mailbox_.Post(tlsLoadedMsg{std::move(port), std::move(facts)});
}

void StatusTask::Checked(CheckReport report) { mailbox_.Post(std::move(report)); }

void StatusTask::Failed(std::string tag) { mailbox_.Post(failedMsg{std::move(tag)}); }

void StatusTask::View(std::function<void(StatusView)> answer) { mailbox_.Post(viewMsg{std::move(answer)}); }

void StatusTask::spin() {
  write();
  for (;;) {
    std::optional<Msg> msg;
    // With a write due 700 ms from now the wait lasts at most that long; coming back empty here
    // means the time is up, not that the task should end.
    if (auto due = book_.writeDue()) {
      // The book's clock may be a test's; the wait itself always runs on the real one.
      msg = mailbox_.TakeUntil(std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due - options_.now()));
      if (!msg) {
        write();
        continue;
      }
    } else if (!(msg = mailbox_.Take())) {
      return;
    }
    if (!handle(*msg)) {
      return;
    }
  }
}

bool StatusTask::handle(Msg& msg) {
  const auto now = options_.now();
  if (auto* started = std::get_if<portStartedMsg>(&msg)) {
    book_.portStarted(started->port, started->queued, now);
  } else if (auto* received = std::get_if<receivedMsg>(&msg)) {
    if (book_.received(received->port, received->n, now)) {
      write();
    }
  } else if (auto* tls = std::get_if<tlsLoadedMsg>(&msg)) {
    book_.tlsLoaded(tls->port, std::move(tls->facts));
  } else if (auto* report = std::get_if<CheckReport>(&msg)) {
    if (book_.checked(*report, now, options_.alertPeriod())) {
      write();
    }
  } else if (auto* failed = std::get_if<failedMsg>(&msg)) {
    book_.failed(std::move(failed->tag), now);
  } else if (auto* view = std::get_if<viewMsg>(&msg)) {
    view->answer(book_.view(now));
  } else {
    // Figures counted since the last write would be lost if the stop did not write them first.
    if (book_.writeDue()) {
      write();
    }
    return false;
  }
  return true;
}

void StatusTask::write() {
  errs::Error err = WriteStatusFile(disk_, options_.file, book_.state(), book_.historyJson(options_.now()));
  // Noted even after a failed write: a due time left in the past would make the loop try again
  // without a pause.
  book_.written(options_.now());
  // A lasting failure (a full disk) would otherwise fill the log once a second.
  if (err && err.Text() != lastWriteError_) {
    logger::Log("stfw01", "cannot write the status file:", err);
  }
  lastWriteError_ = err.Text();
}

}  // namespace mllp
