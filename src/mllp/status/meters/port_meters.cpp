/*
 * Sorts a duration into one latency bucket by binary search and adds it to a nanosecond total, as
 * two separate atomic adds, so a Take during an Observe can see one without the other.
 */
#include "mllp/status/meters/port_meters.h"

#include <algorithm>

namespace mllp {

void LatencyHistogram::Observe(std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bucket = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
  Tally(counts_[static_cast<std::size_t>(bucket)]);
  // A negative duration adds 0 here; cast to unsigned it would add a huge number.
  Tally(sumNanos_, static_cast<uint64_t>(std::max<int64_t>(
                       0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())));
}

LatencyHistogram::Snapshot LatencyHistogram::Take() const {
  Snapshot s;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    s.counts[i] = Read(counts_[i]);
  }
  s.sumSeconds = static_cast<double>(Read(sumNanos_)) / 1e9;
  return s;
}

}  // namespace mllp
