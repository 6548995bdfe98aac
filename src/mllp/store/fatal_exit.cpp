/*
 * Ends the process on a fatal error, passing the message first to the log, then to a registered
 * report and last to standard error.
 */
#include "mllp/store/fatal_exit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cloud/logwriter/logger.h"
#include "platform/textout.h"

namespace mllp {
namespace {

constexpr std::chrono::seconds kFatalLogFlushLimit{2};

std::mutex& ReportLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(std::string_view)>& FatalReport() {
  static std::function<void(std::string_view)> report;
  return report;
}

}  // namespace

void SetFatalExitReport(std::function<void(std::string_view)> report) {
  std::lock_guard<std::mutex> hold(ReportLock());
  FatalReport() = std::move(report);
}

void FatalExit(std::string_view message) {
  logger::Line(message);
  (void)logger::Flush(kFatalLogFlushLimit);
  // Copied under the lock and called outside it, so a report that itself calls SetFatalExitReport
  // does not deadlock.
  std::function<void(std::string_view)> report;
  {
    std::lock_guard<std::mutex> hold(ReportLock());
    report = FatalReport();
  }
  if (report) {
    report(message);
  }
  std::string line(message);
  line += "\n";
  platform::WriteText(platform::TextStream::kErr, line);
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so buffered output
  // is flushed here.
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace mllp
