#include "mllp/status/status_book.h"

namespace mllp {
namespace {

int64_t wholeMinutes(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

bool StatusBook::received(int64_t n, TimePoint now) {
  state_.received += n;
  unwritten_ = true;
  return !lastWrite_ || now - *lastWrite_ >= kWriteEvery;
}

void StatusBook::checked(const CheckReport& report, TimePoint now, std::chrono::minutes alertPeriod) {
  const int64_t at = UnixSeconds(now);
  state_.lastCheckAt = at;
  state_.delivered += report.delivered;
  if (report.delivered > 0) {
    state_.lastDeliveryAt = at;
  }
  if (report.outcome != CheckReport::Outcome::kFailed) {
    state_.lastCheckResult = report.outcome == CheckReport::Outcome::kIdle ? "idle" : "ok";
    state_.lastSuccessAt = at;
    if (lastAlert_ && alerts_.recovered) {
      alerts_.recovered("uploads to the central server work again after " +
                        std::to_string((at - state_.failingSince) / 60) + " minutes of failures");
    }
    lastAlert_.reset();
    state_.failingSince = 0;
    return;
  }
  state_.lastCheckResult = "failed";
  state_.lastError = report.error;
  if (state_.failingSince == 0) {
    state_.failingSince = at;
  }
  const auto failingFor = now - TimePoint(std::chrono::seconds(state_.failingSince));
  if (failingFor > alertPeriod && (!lastAlert_ || now - *lastAlert_ >= kAlertEvery)) {
    lastAlert_ = now;
    if (alerts_.warning) {
      alerts_.warning("uploads to the central server have failed for " + std::to_string(wholeMinutes(failingFor)) +
                      " minutes while messages are queued; last error: " + report.error);
    }
  }
}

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
