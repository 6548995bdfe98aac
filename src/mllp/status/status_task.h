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
#include "platform/disk.h"
#include "platform/tls.h"

namespace mllp {

struct StatusTaskOptions {
  std::filesystem::path file;
  RelayState start;
  // The "history" of an earlier run's status file, kept on; null: none.
  ezjson::JsonMap history;
  AlertSink alerts;
  // Read at every check, on the task's thread.
  std::function<std::chrono::minutes()> alertPeriod = [] { return std::chrono::minutes(15); };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class StatusTask {
 public:
  // Writes the starting state at once, and every state after it, through `disk`.
  StatusTask(platform::Disk& disk, StatusTaskOptions options);
  // Writes what is not yet written, then ends the task.
  ~StatusTask();
  StatusTask(const StatusTask&) = delete;
  StatusTask& operator=(const StatusTask&) = delete;

  // Never block.
  void PortStarted(std::string port, int64_t queued);
  void Received(std::string port, int64_t n);
  // The certificate a TLS port took, at its start and at each renewal.
  void TlsLoaded(std::string port, platform::TlsIdentityFacts facts);
  void Checked(CheckReport report);
  // A failure worth showing: its tag, never its text.
  void Failed(std::string tag);
  // `answer` is called on the task's thread with a copy of the book.
  void View(std::function<void(StatusView)> answer);

 private:
  struct portStartedMsg {
    std::string port;
    int64_t queued;
  };
  struct receivedMsg {
    std::string port;
    int64_t n;
  };
  struct tlsLoadedMsg {
    std::string port;
    platform::TlsIdentityFacts facts;
  };
  struct failedMsg {
    std::string tag;
  };
  struct viewMsg {
    std::function<void(StatusView)> answer;
  };
  struct stopMsg {};
  using Msg = std::variant<portStartedMsg, receivedMsg, tlsLoadedMsg, CheckReport, failedMsg, viewMsg, stopMsg>;

  // Answers whether the task goes on.
  bool handle(Msg& msg);

  void spin();
  void write();

  platform::Disk& disk_;
  const StatusTaskOptions options_;
  mailbox::Mailbox<Msg> mailbox_;

  // Touched by the task alone.
  StatusBook book_;
  std::string lastWriteError_;

  std::thread thread_;  // last member: starts once everything above exists
};

}  // namespace mllp
