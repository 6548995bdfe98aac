/*
 * Keeps a port's message counts and queue depth in a ring indexed by minute modulo kMinutes.
 * Writers reach a slot through slot(), which takes over a stale one, while Window reads the ring
 * without changing it and fills the gaps. queued_ is the running depth the writers share and copy
 * into the slot they touch. Encode is a Window in JSON, and Decode replays such a window into an
 * empty ring.
 */
#include "mllp/status/meters/minute_history.h"

#include <algorithm>
#include <limits>

namespace mllp {
namespace {

// The sum is taken in 64 bits and clamped, so a count stops at the 32-bit limit instead of
// wrapping to a small number.
uint32_t saturatedAdd(uint32_t a, int64_t n) {
  return static_cast<uint32_t>(std::clamp<int64_t>(a + n, 0, std::numeric_limits<uint32_t>::max()));
}

ezjson::IntList intList(std::vector<int64_t> v) { return std::make_shared<std::vector<int64_t>>(std::move(v)); }

}  // namespace

MinuteHistory::Slot& MinuteHistory::slot(int64_t minute) {
  // The second modulo keeps the index in range for a negative minute: -1 gives -1, then 1439.
  Slot& s = slots_[static_cast<std::size_t>(((minute % kMinutes) + kMinutes) % kMinutes)];
  if (s.minute != minute) {
    s = Slot{minute, 0, 0, queued_};
  }
  return s;
}

void MinuteHistory::Received(int64_t minute, int64_t n) {
  Slot& s = slot(minute);
  s.received = saturatedAdd(s.received, n);
  queued_ += n;
  s.queued = queued_;
}

void MinuteHistory::Delivered(int64_t minute, int64_t n) {
  Slot& s = slot(minute);
  s.delivered = saturatedAdd(s.delivered, n);
  queued_ = std::max<int64_t>(0, queued_ - n);
  s.queued = queued_;
}

void MinuteHistory::Queued(int64_t minute, int64_t depth) {
  queued_ = std::max<int64_t>(0, depth);
  slot(minute).queued = queued_;
}

MinuteHistory::Series MinuteHistory::Window(int64_t last) const {
  Series out;
  out.from = last - kMinutes + 1;
  // Slots from outside the window do not count as fresh, so the depth stays -1 until the first
  // fresh slot.
  int64_t depth = -1;
  for (int64_t minute = out.from; minute <= last; ++minute) {
    const Slot& s = slots_[static_cast<std::size_t>(((minute % kMinutes) + kMinutes) % kMinutes)];
    const bool fresh = s.minute == minute;
    if (fresh) {
      depth = s.queued;
    }
    out.received.push_back(fresh ? s.received : 0);
    out.delivered.push_back(fresh ? s.delivered : 0);
    out.queued.push_back(depth);
  }
  return out;
}

ezjson::JsonMap MinuteHistory::Encode(int64_t last) const {
  Series s = Window(last);
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["from"] = s.from;
  (*m)["received"] = intList(std::move(s.received));
  (*m)["delivered"] = intList(std::move(s.delivered));
  (*m)["queued"] = intList(std::move(s.queued));
  return m;
}

MinuteHistory MinuteHistory::Decode(const ezjson::JsonMap& m) {
  MinuteHistory h;
  auto [from, fromErr] = ezjson::GetInt(m, {"from"});
  auto [received, rErr] = ezjson::GetArrayOfInts(m, {"received"});
  auto [delivered, dErr] = ezjson::GetArrayOfInts(m, {"delivered"});
  auto [queued, qErr] = ezjson::GetArrayOfInts(m, {"queued"});
  if (fromErr || rErr || dErr || qErr) {
    return h;
  }
  const std::size_t n = std::min({received.size(), delivered.size(), queued.size(), std::size_t(kMinutes)});
  for (std::size_t i = 0; i < n; ++i) {
    // A first entry with depth 0 is kept, because 0 is a learned depth and -1 is not. With no
    // messages and depths -1, 4, 4, 9, the second and fourth entries are stored.
    if (received[i] == 0 && delivered[i] == 0 && (queued[i] < 0 || (i > 0 && queued[i] == queued[i - 1]))) {
      continue;  // a minute without news: the window fills it in again
    }
    h.queued_ = std::max<int64_t>(0, queued[i]);
    Slot& s = h.slot(from + static_cast<int64_t>(i));
    s.received = saturatedAdd(0, received[i]);
    s.delivered = saturatedAdd(0, delivered[i]);
    s.queued = h.queued_;
  }
  return h;
}

}  // namespace mllp
