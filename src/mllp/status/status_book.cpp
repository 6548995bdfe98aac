/*
 * Keeps the relay's running totals, per-port minute history and upload health, and decides when
 * they are due to be written and when to alert. Ports report through portStarted and received;
 * upload checks report through checked, which takes progress reports and then a final one for the
 * same check. A true return says a write is due, and written restarts the interval that received,
 * progress reports and writeDue go by. view and historyJson hand out the state without changing
 * it.
 */
#include "mllp/status/status_book.h"

#include <algorithm>

#include <algorithm>

namespace mllp {
namespace {

int64_t wholeMinutes(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

int64_t unixMinute(std::chrono::system_clock::time_point t) { return UnixSeconds(t) / 60; }

// The tag of an error text: its first word, without the colon some tags carry.
std::string tagOf(const std::string& error) {
  // With no space in the text, find gives npos and substr takes all of it. "timeout: no reply"
  // gives "timeout".
  std::string tag = error.substr(0, error.find(' '));
  if (!tag.empty() && tag.back() == ':') {
    tag.pop_back();
  }
  return tag;
}

// What a report adds to a count of which `counted` came from the same check's earlier progress.
int64_t beyond(int64_t reported, int64_t counted) { return std::max<int64_t>(0, reported - counted); }

}  // namespace

// A stored history replaces what the port has, so this has to come before portStarted, whose
// surveyed depth would otherwise be lost. Values that are not maps are passed over.
void StatusBook::resume(const ezjson::JsonMap& history) {
  if (!history) {
    return;
  }
  for (const auto& [port, value] : *history) {
    if (const ezjson::JsonMap* m = value.As<ezjson::JsonMap>()) {
      history_[port] = MinuteHistory::Decode(*m);
    }
  }
}

void StatusBook::portStarted(const std::string& port, int64_t queued, TimePoint now) {
  history_[port].Queued(unixMinute(now), queued);
  unwritten_ = true;
}

bool StatusBook::received(const std::string& port, int64_t n, TimePoint now) {
  state_.received += n;
  storedByPort_[port] += n;
  history_[port].Received(unixMinute(now), n);
  unwritten_ = true;
  return !lastWrite_ || now - *lastWrite_ >= kWriteEvery;
}

namespace {

// The alert's words for the messages the ports wait behind, for the operator to hold or fix.
std::string stuckText(const CheckReport& report) {
  // Each entry starts with "; " because the text is appended to the warning's sentence; with no
  // stuck port it stays empty.
  std::string text;
  for (const auto& [port, head] : report.stuckByPort) {
    text += "; " + port + " waits behind " + DescribeStuckHead(head);
  }
  return text;
}

}  // namespace

// Reports carry totals for the check so far, so just the part beyond the earlier ones is added:
// progress of 3, then 5, then a final 5 add 3, 2 and 0.
bool StatusBook::checked(const CheckReport& report, TimePoint now, std::chrono::minutes alertPeriod) {
  const int64_t at = UnixSeconds(now);
  // A check that threw reports none of its messages; those its progress counted stay counted.
  const int64_t newlyDelivered = beyond(report.delivered, checkDelivered_);
  state_.delivered += newlyDelivered;
  for (const auto& [port, n] : report.deliveredByPort) {
    const int64_t newOnPort = beyond(n, checkDeliveredByPort_[port]);
    deliveredByPort_[port] += newOnPort;
    history_[port].Delivered(unixMinute(now), newOnPort);
  }
  if (newlyDelivered > 0) {
    state_.lastDeliveryAt = at;
  }
  if (report.outcome == CheckReport::Outcome::kUnderWay) {
    // The maximum keeps a lower, later figure from causing messages to be added twice.
    checkDelivered_ = std::max(checkDelivered_, report.delivered);
    for (const auto& [port, n] : report.deliveredByPort) {
      checkDeliveredByPort_[port] = std::max(checkDeliveredByPort_[port], n);
    }
    state_.lastSuccessAt = at;
    unwritten_ = true;
    return !lastWrite_ || now - *lastWrite_ >= kWriteEvery;
  }
  // The next check counts from zero again, so the marks are cleared, but not before the
  // differences above were taken from them.
  checkDelivered_ = 0;
  checkDeliveredByPort_.clear();
  state_.lastCheckAt = at;
  state_.stuck = report.stuckByPort;
  lastCheckSeconds_ = report.seconds;
  if (report.outcome != CheckReport::Outcome::kFailed) {
    state_.lastCheckResult = report.outcome == CheckReport::Outcome::kIdle ? "idle" : "ok";
    state_.lastSuccessAt = at;
    // lastAlert_ is set once failures have outlasted the alert period, so a short run of them ends
    // without a recovery message. failingSince is read here before it is cleared below.
    if (lastAlert_ && alerts_.recovered) {
      alerts_.recovered("uploads to the central server work again after " +
                        std::to_string((at - state_.failingSince) / 60) + " minutes of failures");
    }
    lastAlert_.reset();
    state_.failingSince = 0;
    return true;
  }
  state_.lastCheckResult = "failed";
  state_.lastError = report.error;
  ++failedChecksByTag_[tagOf(report.error)];
  failed(tagOf(report.error), now);
  // Later failures keep the first one's time, so the length covers the whole run of failures.
  if (state_.failingSince == 0) {
    state_.failingSince = at;
  }
  const auto failingFor = now - TimePoint(std::chrono::seconds(state_.failingSince));
  // With an alertPeriod of 30 minutes, a failure 31 minutes into the run warns, and further
  // warnings wait for kAlertEvery.
  if (failingFor > alertPeriod && (!lastAlert_ || now - *lastAlert_ >= kAlertEvery)) {
    lastAlert_ = now;
    if (alerts_.warning) {
      alerts_.warning("uploads to the central server have failed for " + std::to_string(wholeMinutes(failingFor)) +
                      " minutes while messages are queued; last error: " + report.error + stuckText(report));
    }
  }
  return true;
}

void StatusBook::tlsLoaded(const std::string& port, platform::TlsIdentityFacts facts) {
  tlsByPort_[port] = std::move(facts);
}

void StatusBook::failed(std::string tag, TimePoint now) {
  recentErrors_.push_back(TaggedTime{std::move(tag), UnixSeconds(now)});
  if (recentErrors_.size() > kRecentErrors) {
    recentErrors_.pop_front();
  }
}

ezjson::JsonMap StatusBook::historyJson(TimePoint now) const {
  ezjson::JsonMap m = ezjson::NewMap();
  for (const auto& [port, history] : history_) {
    (*m)[port] = history.Encode(unixMinute(now));
  }
  return m;
}

StatusView StatusBook::view(TimePoint now) const {
  StatusView v{state_, {}, storedByPort_, deliveredByPort_, failedChecksByTag_, recentErrors_, lastCheckSeconds_, tlsByPort_};
  for (const auto& [port, history] : history_) {
    v.history[port] = history.Window(unixMinute(now));
  }
  return v;
}

// Nothing new gives no time at all. News with no write before it gives the clock's epoch, which is
// long past, so the write is due at once.
std::optional<StatusBook::TimePoint> StatusBook::writeDue() const {
  if (!unwritten_) {
    return std::nullopt;
  }
  return lastWrite_ ? *lastWrite_ + kWriteEvery : TimePoint{};
}

void StatusBook::written(TimePoint now) {
  lastWrite_ = now;
  unwritten_ = false;
}

}  // namespace mllp
