/*
 * Keeps one book of live connections and the bytes granted to each, with `buffered_` as the
 * running sum of those bytes. Admit and Reserve make room by evicting a connection that is not
 * held, or turn the caller away; Keep and Leave give room back. No timer runs here, so a burst's
 * closing line waits for a later Admit, Reserve or Leave to notice the quiet.
 */
#include "mllp/incoming/conn_cap.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

// Descriptors kept for what is not a connection: listeners, the queue files, the settings file,
// the log file, the uploader's exchanges and the event machinery.
constexpr uint64_t kDescriptorHeadroom = 64;
// Trimming costs a walk of the heap; after a handful of connections it is not worth it.
constexpr std::size_t kTrimPeak = 64;
// A burst is over when nobody has met the cap for this long; a flood hovering at the cap is one.
constexpr std::chrono::seconds kBurstQuiet(10);

}  // namespace

std::size_t descriptorBound(uint64_t fileLimit) {
  if (fileLimit == 0) {
    return SIZE_MAX;
  }
  // A tiny limit still leaves half to connections rather than none.
  return static_cast<std::size_t>(fileLimit > 2 * kDescriptorHeadroom ? fileLimit - kDescriptorHeadroom
                                                                       : fileLimit / 2);
}

BurstLog::BurstLog(const char* startTag, const char* endTag, const char* what, const char* reached)
    : startTag_(startTag), endTag_(endTag), what_(what), reached_(reached) {}

void BurstLog::Displaced(std::size_t bound, Time now) {
  met(bound, now);
  ++displaced_;
}

void BurstLog::Refused(std::size_t bound, Time now) {
  met(bound, now);
  ++refused_;
}

// Each hit moves `last_`, so hits nine seconds apart stay one burst, while `bound_` keeps the
// value the opening line reported.
void BurstLog::met(std::size_t bound, Time now) {
  last_ = now;
  if (!bursting_) {
    bursting_ = true;
    bound_ = bound;
    logger::Log(startTag_, what_, bound, reached_);
  }
}

void BurstLog::EndIfQuiet(Time now) {
  if (!bursting_ || now - last_ < kBurstQuiet) {
    return;
  }
  logger::Log(endTag_, what_, bound_, "no longer reached:", displaced_, "connections displaced,", refused_, "refused");
  bursting_ = false;
  displaced_ = 0;
  refused_ = 0;
}

CapBook::CapBook(std::function<void()> trim)
    : trim_(std::move(trim)),
      atCap_("gkwqpz", "gkwqpv", "Connection limit of",
             "reached: new connections displace the one longest without a whole message"),
      atBudget_("hbvdqz", "hbvdqv", "Buffered bytes limit of",
                "reached: new reads displace the connection holding the most bytes of an unfinished message") {}

bool CapBook::Admit(uint64_t serial, std::size_t limit, Time now, std::function<void()> displace) {
  // Must come before any new hit is recorded, since that would refresh `last_` and stretch a burst
  // already over.
  atCap_.EndIfQuiet(now);
  if (live_.size() >= limit) {
    auto longest = live_.end();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (!it->second.held && (longest == live_.end() || it->second.since < longest->second.since)) {
        longest = it;
      }
    }
    if (longest == live_.end()) {
      atCap_.Refused(limit, now);
      return false;
    }
    atCap_.Displaced(limit, now);
    evict(longest);
  }
  // The entry starts at zero bytes, so reusing a live serial would leave its old bytes in
  // `buffered_`.
  live_[serial] = Entry{now, false, 0, std::move(displace)};
  peak_ = std::max(peak_, live_.size());
  return true;
}

bool CapBook::Reserve(uint64_t serial, std::size_t bytes, std::size_t budget, Time now) {
  atBudget_.EndIfQuiet(now);
  auto asker = live_.find(serial);
  if (asker == live_.end()) {
    return false;
  }
  // Testing `bytes > budget` first keeps the subtraction from wrapping. With 60 of 100 granted and
  // 50 asked, 60 > 50 evicts a holder of 30; then 30 fits and the sum ends at 80.
  while (bytes > budget || buffered_ > budget - bytes) {
    auto victim = mostBuffered(serial);
    if (victim == live_.end() || victim == asker) {
      atBudget_.Refused(budget, now);
      drop(asker);
      return false;
    }
    atBudget_.Displaced(budget, now);
    // Erasing from an unordered_map invalidates only the erased iterator, so `asker` stays usable.
    evict(victim);
  }
  asker->second.bytes += bytes;
  buffered_ += bytes;
  return true;
}

CapBook::Live::iterator CapBook::mostBuffered(uint64_t asker) {
  auto most = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->second.held) {
      continue;
    }
    // The second test makes the asker win a tie whatever the map's order.
    if (most == live_.end() || it->second.bytes > most->second.bytes ||
        (it->second.bytes == most->second.bytes && it->first == asker)) {
      most = it;
    }
  }
  return most;
}

void CapBook::drop(Live::iterator it) {
  buffered_ -= it->second.bytes;
  live_.erase(it);
}

void CapBook::evict(Live::iterator it) {
  // Moved out first because drop destroys the entry; the callback then runs with the books already
  // settled.
  std::function<void()> close = std::move(it->second.displace);
  drop(it);
  close();
}

void CapBook::Keep(uint64_t serial, std::size_t bytes) {
  if (auto it = live_.find(serial); it != live_.end() && bytes < it->second.bytes) {
    buffered_ -= it->second.bytes - bytes;
    it->second.bytes = bytes;
  }
}

void CapBook::MessageHeld(uint64_t serial) {
  if (auto it = live_.find(serial); it != live_.end()) {
    it->second.held = true;
  }
}

void CapBook::MessageDone(uint64_t serial, Time now) {
  if (auto it = live_.find(serial); it != live_.end()) {
    it->second.held = false;
    // Only a finished message renews `since`; partial data earns no time.
    it->second.since = now;
  }
}

void CapBook::Leave(uint64_t serial, Time now) {
  // A displaced connection is already gone, yet the checks below still run.
  if (auto it = live_.find(serial); it != live_.end()) {
    drop(it);
  }
  atCap_.EndIfQuiet(now);
  atBudget_.EndIfQuiet(now);
  // From a peak of 100, 26 left is too many (104) and 25 trims; the peak then restarts at 25.
  if (peak_ >= kTrimPeak && live_.size() * 4 <= peak_) {
    peak_ = live_.size();
    trim_();
  }
}

}  // namespace mllp
