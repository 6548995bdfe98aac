#include "mllp/status/status_task.h"

#include <optional>
#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp {

StatusTask::StatusTask(StatusTaskOptions options)
    : options_(std::move(options)), book_(options_.start, options_.alerts), thread_([this] { spin(); }) {}

StatusTask::~StatusTask() {
  mailbox_.Post(stopMsg{});
  thread_.join();
}

void StatusTask::Received(int64_t n) { mailbox_.Post(receivedMsg{n}); }

void StatusTask::Checked(CheckReport report) { mailbox_.Post(std::move(report)); }

void StatusTask::spin() {
  write();
  for (;;) {
    std::optional<Msg> msg;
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
    if (auto* received = std::get_if<receivedMsg>(&*msg)) {
      if (book_.received(received->n, options_.now())) {
        write();
      }
    } else if (auto* report = std::get_if<CheckReport>(&*msg)) {
      book_.checked(*report, options_.now(), options_.alertPeriod());
      write();
    } else {
      if (book_.writeDue()) {
        write();
      }
      return;
    }
  }
}

void StatusTask::write() {
  errs::Error err = WriteStatusFile(options_.file, book_.state());
  book_.written(options_.now());
  // A lasting failure (a full disk) would otherwise fill the log once a second.
  if (err && err.Text() != lastWriteError_) {
    logger::Log("stfw01", "cannot write the status file:", err);
  }
  lastWriteError_ = err.Text();
}

}  // namespace mllp
