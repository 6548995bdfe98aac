/*
 * Runs one upload check: it looks for queued files, logs in only when there are some, and lets the
 * ports deliver in turns until each is done. checkFiles leads the check, deliverAll runs the
 * rounds and failedAt keeps the record of a file that failed. The report is filled along the way,
 * while failures_ outlasts a check, so a file's attempts add up from one check to the next.
 */
#include "mllp/outgoing/check.h"

#include <cstdint>
#include <exception>
#include <system_error>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "mllp/outgoing/delivery.h"
#include "mllp/outgoing/login.h"
#include "mllp/journal/journal.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/queue_reader.h"

namespace mllp {

UploadCheck::UploadCheck(std::filesystem::path root, Settings& settings, PasswordRotation rotation,
                         platform::Disk& disk, UploadCheckOptions options)
    : path_(std::move(root)),
      disk_(disk),
      settings_(settings),
      rotation_(std::move(rotation)),
      undeleted_(disk),
      options_(std::move(options)) {}

namespace {

// The first failure of a check is the one the status file shows.
void failed(CheckReport& report, const std::string& text) {
  // Also replaces the kDelivered that checkFiles sets in advance; later failures reach only the
  // log.
  if (report.outcome != CheckReport::Outcome::kFailed) {
    report.outcome = CheckReport::Outcome::kFailed;
    report.error = text;
  }
}

// MSH-10 of a queued message file; empty when the file cannot be read.
std::string controlIdOf(platform::Disk& disk, const std::filesystem::path& file) {
  return journal::ReadFileHeader(disk, file).first.controlId;
}

}  // namespace

CheckReport UploadCheck::checkFiles() {
  CheckReport report;
  std::cout << "checking files" << std::endl;
  undeleted_.forgetGone();
  // A file that is gone takes its failure record with it. When the disk cannot tell, the record
  // stays, so a passing disk error does not restart the count of attempts.
  std::erase_if(failures_, [this](const auto& failure) {
    auto [exists, existsErr] = disk_.Exists(failure.first);
    return !exists && !existsErr;
  });
  // Files that undeleted_ passes over do not count as work, so they alone cause no login.
  auto [found, err] = hasFiles(path_, [this](const std::filesystem::path& f) { return undeleted_.passOver(f); }, disk_);
  if (err) {
    logger::Log("uejdhi: " + err.Text());
    failed(report, "uejdhi: " + err.Text());
    return report;
  }
  if (!found) {
    return report;
  }
  std::cout << "has files" << std::endl;
  report.outcome = CheckReport::Outcome::kDelivered;
  auto [sess, loginErr] = Login(settings_);
  if (loginErr) {
    logger::Log("djfhkn", loginErr.Text());
    failed(report, "djfhkn " + loginErr.Text());
    return report;
  }
  // Every check that logged in ends with the rotation and then the logout, even when a step
  // before them throws; the exception goes on to the scheduler's guard afterwards.
  std::exception_ptr thrown;
  // Keeps the first exception only and lets the next step run.
  auto guarded = [&thrown](const auto& step) {
    try {
      step();
    } catch (...) {
      if (!thrown) {
        thrown = std::current_exception();
      }
    }
  };
  guarded([&] { deliverAll(*sess, report); });
  guarded([&] { rotation_.rotateIfDue(*sess, settings_); });
  sess->Logout();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  return report;
}

StuckHead UploadCheck::failedAt(const std::filesystem::path& port, const std::filesystem::path& file,
                                const std::string& error) {
  // The first failure creates the entry, and its zero attempts mark it as new. File, control id
  // and first time are then set once; later failures change only the count and the error.
  StuckHead& head = failures_[file];
  if (head.attempts == 0) {
    // A file batch000000007/msg000000042 under the port's files directory gets just that name,
    // with forward slashes on every platform.
    head.file = file.lexically_relative(FilesDir(port)).generic_string();
    head.controlId = controlIdOf(disk_, file);
    head.firstFailedAt = UnixSeconds(std::chrono::system_clock::now());
  }
  ++head.attempts;
  head.lastError = error;
  return head;
}

void UploadCheck::deliverAll(ks6api::DocApi& api, CheckReport& report) {
  auto [ports, err] = getPortDirs(path_, disk_);
  if (err) {
    logger::Log("wuihjf ", err.Text());
    failed(report, "wuihjf " + err.Text());
    return;
  }
  const DeliveryOptions options = deliveryOptions(settings_.GetMap(), options_.delivery);
  // deliveries[i] belongs to ports[i]; the loop below relies on both having the same order.
  std::vector<PortDelivery> deliveries;
  for (const std::filesystem::path& port : ports) {
    deliveries.emplace_back(api, disk_, port, undeleted_, options);
  }
  // Each round gives every unfinished port one turn, so a long queue does not hold up the others.
  // With three turns needed by one port and one by another, the rounds take two, one and one
  // turns, and a fourth finds both done and ends the loop.
  for (bool passAgain = true; passAgain;) {
    passAgain = false;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      PortDelivery& port = deliveries[i];
      if (port.done()) {
        continue;
      }
      passAgain = true;
      auto [count, portErr] = port.takeTurn();
      // Counted before the error is looked at, so what a turn delivered before failing is not lost
      // from the totals.
      report.delivered += count;
      report.deliveredByPort[ports[i].filename().string()] += count;
      if (portErr) {
        logger::Log("lsdkfj", portErr.Text());
        failed(report, "lsdkfj " + portErr.Text());
        // An error that names no file is logged and reported, but leaves no stuck head and no
        // journal line.
        if (!port.failedFile().empty()) {
          const StuckHead head = failedAt(ports[i], port.failedFile(), portErr.Text());
          report.stuckByPort[ports[i].filename().string()] = head;
          if (options.journal) {
            options.journal->Record(
                journal::Failed{ports[i].filename().string(), head.file, head.controlId, head.lastError, head.attempts});
          }
        }
      } else if (count > 0) {
        // Sent as a separate report, so the outcome of the real one, perhaps already kFailed, is
        // untouched.
        options_.progress(CheckReport{CheckReport::Outcome::kUnderWay, report.delivered, "", report.deliveredByPort});
      }
    }
  }
  if (report.delivered > 0) {
    logger::Log("djgfjg", "Uploaded", report.delivered, "messages to kestrane");
  }
}

}  // namespace mllp
