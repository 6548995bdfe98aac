// The relay's own account of itself, and the health alerts that follow from it: counters since
// start, the last upload check, how long checks have failed without a break. Plain logic without
// a thread or a clock of its own; the status task owns the one instance and feeds it the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mllp/status/status_file.h"

namespace mllp {

// How one upload check ended.
struct CheckReport {
  enum class Outcome { kIdle, kDelivered, kFailed };
  Outcome outcome = Outcome::kIdle;
  int64_t delivered = 0;  // messages the server accepted in this check, also when it failed later
  std::string error;      // the first failure's text, for kFailed
};

// Where the health alerts go: a warning while checks keep failing, one notice when they recover.
struct AlertSink {
  std::function<void(const std::string&)> warning;
  std::function<void(const std::string&)> recovered;
};

class StatusBook {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // While receiving, the status file is written at most this often.
  static constexpr std::chrono::seconds kWriteEvery{1};
  // A lasting failure is reported again at most this often.
  static constexpr std::chrono::hours kAlertEvery{1};

  StatusBook(RelayState start, AlertSink alerts) : state_(std::move(start)), alerts_(std::move(alerts)) {}

  // Counts `n` stored messages; answers whether the file should be written now.
  bool received(int64_t n, TimePoint now);
  // Records a check and raises or ends an alert; the file should always be written after it.
  void checked(const CheckReport& report, TimePoint now, std::chrono::minutes alertPeriod);
  // When the counted messages not yet written are due to be written, if any are waiting.
  std::optional<TimePoint> writeDue() const;
  // The file now holds the state as of `now`.
  void written(TimePoint now);

  const RelayState& state() const { return state_; }

 private:
  RelayState state_;
  const AlertSink alerts_;
  std::optional<TimePoint> lastWrite_;
  bool unwritten_ = false;
  std::optional<TimePoint> lastAlert_;
};

}  // namespace mllp
