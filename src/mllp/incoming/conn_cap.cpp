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

CapBook::CapBook(std::function<void()> trim) : trim_(std::move(trim)) {}

bool CapBook::Admit(uint64_t serial, std::size_t limit, Time now, std::function<void()> displace) {
  endQuietBurst(now);
  if (live_.size() >= limit) {
    lastAtCap_ = now;
    if (!bursting_) {
      bursting_ = true;
      burstLimit_ = limit;
      logger::Log("gkwqpz", "Connection limit of", limit,
                  "reached: new connections displace the one longest without a whole message");
    }
    Entry* longest = nullptr;
    uint64_t victim = 0;
    for (auto& [id, entry] : live_) {
      if (!entry.held && (!longest || entry.since < longest->since)) {
        longest = &entry;
        victim = id;
      }
    }
    if (!longest) {
      ++refused_;
      return false;
    }
    ++displaced_;
    std::function<void()> closeVictim = std::move(longest->displace);
    live_.erase(victim);
    closeVictim();
  }
  live_[serial] = Entry{now, false, std::move(displace)};
  peak_ = std::max(peak_, live_.size());
  return true;
}

void CapBook::MessageHeld(uint64_t serial) {
  if (auto it = live_.find(serial); it != live_.end()) {
    it->second.held = true;
  }
}

void CapBook::MessageDone(uint64_t serial, Time now) {
  if (auto it = live_.find(serial); it != live_.end()) {
    it->second.held = false;
    it->second.since = now;
  }
}

void CapBook::Leave(uint64_t serial, Time now) {
  live_.erase(serial);
  endQuietBurst(now);
  if (peak_ >= kTrimPeak && live_.size() * 4 <= peak_) {
    peak_ = live_.size();
    trim_();
  }
}

void CapBook::endQuietBurst(Time now) {
  if (!bursting_ || now - lastAtCap_ < kBurstQuiet) {
    return;
  }
  logger::Log("gkwqpv", "Connection limit of", burstLimit_, "no longer reached:", displaced_, "connections displaced,",
              refused_, "refused");
  bursting_ = false;
  displaced_ = 0;
  refused_ = 0;
}

}  // namespace mllp
