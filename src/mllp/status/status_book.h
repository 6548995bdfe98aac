// The relay's own account of itself, and the health alerts that follow from it: counters since
// start, each port's last 24 hours a minute at a time, the last upload check, how long checks have
// failed without a break, the last error tags. Plain logic without a thread or a clock of its own;
// the status task owns the one instance and feeds it the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "mllp/status/meters/minute_history.h"
#include "mllp/status/status_file.h"
#include "platform/tls.h"

namespace mllp {

// How one upload check ended.
// A check that is still running reports kUnderWay after each step that delivered messages without
// an error: uploads are working, however long the queue stays.
struct CheckReport {
  enum class Outcome { kIdle, kDelivered, kFailed, kUnderWay };
  Outcome outcome = Outcome::kIdle;
  // Messages the server accepted in this check (so far, for kUnderWay), also when it failed later.
  int64_t delivered = 0;
  std::string error;  // the first failure's text, for kFailed
  // `delivered` by port directory name.
  std::map<std::string, int64_t> deliveredByPort = {};
  double seconds = 0;  // how long the check took; 0 while under way
  // The ports whose first message failed in this check, and that message.
  std::map<std::string, StuckHead> stuckByPort = {};
};

// A log line that reported a failure: its tag and when it was written, never its text.
struct TaggedTime {
  std::string tag;
  int64_t at = 0;  // Unix seconds
};

// What the status endpoint shows: a copy of the book, taken on the status task.
struct StatusView {
  RelayState state;
  std::map<std::string, MinuteHistory::Series> history;  // by port directory name
  std::map<std::string, int64_t> storedByPort;
  std::map<std::string, int64_t> deliveredByPort;
  std::map<std::string, int64_t> failedChecksByTag;
  std::deque<TaggedTime> recentErrors;  // oldest first
  double lastCheckSeconds = 0;
  std::map<std::string, platform::TlsIdentityFacts> tlsByPort;  // the certificate each TLS port uses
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

  // So many failure tags are kept.
  static constexpr std::size_t kRecentErrors = 10;

  // Takes the history from an earlier run's status file ("history" there); null: none.
  void resume(const ezjson::JsonMap& history);
  // The queue of `port` as found on disk when it starts serving.
  void portStarted(const std::string& port, int64_t queued, TimePoint now);
  // Counts `n` messages stored on `port`; answers whether the file should be written now.
  bool received(const std::string& port, int64_t n, TimePoint now);
  void failed(std::string tag, TimePoint now);
  // The certificate `port` took last, replacing the one before.
  void tlsLoaded(const std::string& port, platform::TlsIdentityFacts facts);
  // Records a check and raises or ends an alert; answers whether the file should be written now:
  // always at a check's end, at most once a second for the progress of a check under way.
  bool checked(const CheckReport& report, TimePoint now, std::chrono::minutes alertPeriod);
  // When the counted messages not yet written are due to be written, if any are waiting.
  std::optional<TimePoint> writeDue() const;
  // The file now holds the state as of `now`.
  void written(TimePoint now);

  const RelayState& state() const { return state_; }
  // Every port's window ending at `now`, as written into the status file.
  ezjson::JsonMap historyJson(TimePoint now) const;
  StatusView view(TimePoint now) const;

 private:
  RelayState state_;
  std::map<std::string, MinuteHistory> history_;
  std::map<std::string, int64_t> storedByPort_;
  std::map<std::string, int64_t> deliveredByPort_;
  std::map<std::string, int64_t> failedChecksByTag_;
  std::deque<TaggedTime> recentErrors_;
  double lastCheckSeconds_ = 0;
  std::map<std::string, platform::TlsIdentityFacts> tlsByPort_;
  const AlertSink alerts_;
  std::optional<TimePoint> lastWrite_;
  bool unwritten_ = false;
  std::optional<TimePoint> lastAlert_;
  // Messages of the check under way already counted from its progress reports, in all and by port.
  int64_t checkDelivered_ = 0;
  std::map<std::string, int64_t> checkDeliveredByPort_;
};

}  // namespace mllp
