// The status task: owns the relay's StatusBook and mllp/status.json. The receiving side and the
// uploader report to it by message; it writes the file after every check and at most once a
// second while messages come in, and sends the health alerts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "cloud/mailbox/mailbox.h"
#include "mllp/status/status_book.h"

namespace mllp {

struct StatusTaskOptions {
  std::filesystem::path file;
  RelayState start;
  AlertSink alerts;
  // Read at every check, on the task's thread.
  std::function<std::chrono::minutes()> alertPeriod = [] { return std::chrono::minutes(15); };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class StatusTask {
 public:
  // Writes the starting state at once.
  explicit StatusTask(StatusTaskOptions options);
  // Writes what is not yet written, then ends the task.
  ~StatusTask();
  StatusTask(const StatusTask&) = delete;
  StatusTask& operator=(const StatusTask&) = delete;

  // Never block.
  void Received(int64_t n);
  void Checked(CheckReport report);

 private:
  struct receivedMsg {
    int64_t n;
  };
  struct stopMsg {};
  using Msg = std::variant<receivedMsg, CheckReport, stopMsg>;

  void spin();
  void write();

  const StatusTaskOptions options_;
  mailbox::Mailbox<Msg> mailbox_;

  // Touched by the task alone.
  StatusBook book_;
  std::string lastWriteError_;

  std::thread thread_;  // last member: starts once everything above exists
};

}  // namespace mllp
