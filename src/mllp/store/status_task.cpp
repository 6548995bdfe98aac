/*
 * Runs one thread that keeps a status file current from messages posted by other threads.
 * Received, Checked and the destructor only queue a message under lock_ and wake the thread;
 * spin() takes messages in order, passes them to book_, and writes when the book asks or a due
 * time passes. After construction only that thread touches book_ and lastWriteError_, so neither
 * needs the lock.
 */
#include "mllp/store/status_task.h"

#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp {

// The thread uses the other members at once, so thread_ must be declared after them.
StatusTask::StatusTask(StatusTaskOptions options)
    : options_(std::move(options)), book_(options_.start, options_.alerts), thread_([this] { spin(); }) {}

StatusTask::~StatusTask() {
  // Queued last, so messages posted earlier are still handled before the join returns.
  post(stopMsg{});
  thread_.join();
}

void StatusTask::Received(int64_t n) { post(receivedMsg{n}); }

void StatusTask::Checked(CheckReport report) { post(std::move(report)); }

void StatusTask::post(Msg msg) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    mailbox_.push_back(std::move(msg));
  }
  ready_.notify_one();
}

void StatusTask::spin() {
  write();
  for (;;) {
    std::unique_lock<std::mutex> hold(lock_);
    if (auto due = book_.writeDue()) {
      // The book's clock may be a test's; the wait itself always runs on the real one.
      const auto wait = *due - options_.now();
      if (!ready_.wait_for(hold, wait, [this] { return !mailbox_.empty(); })) {
        hold.unlock();
        write();
        continue;
      }
    } else {
      ready_.wait(hold, [this] { return !mailbox_.empty(); });
    }
    Msg msg = std::move(mailbox_.front());
    mailbox_.pop_front();
    // Released before the file is written, so posting threads never wait for the disk.
    hold.unlock();
    if (auto* received = std::get_if<receivedMsg>(&msg)) {
      if (book_.received(received->n, options_.now())) {
        write();
      }
    } else if (auto* report = std::get_if<CheckReport>(&msg)) {
      book_.checked(*report, options_.now(), options_.alertPeriod());
      write();
    } else {
      // A write still pending at stop is made now instead of being lost.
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
