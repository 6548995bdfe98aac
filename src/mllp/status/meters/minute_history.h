// One port's last 24 hours, a minute at a time: messages stored, messages delivered and the queue's
// depth at the end of each minute. A fixed ring of 1440 slots (about 35 kB a port), so memory stays
// the same however long the relay runs. Minutes are Unix minutes (Unix seconds / 60).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cloud/ezjson/ezjson.h"

namespace mllp {

class MinuteHistory {
 public:
  static constexpr int64_t kMinutes = 24 * 60;

  // The window of kMinutes minutes that ends with `last`, oldest first. A minute without news has no
  // messages and the depth of the minute before it; a depth never learned is -1.
  struct Series {
    int64_t from = 0;
    std::vector<int64_t> received, delivered, queued;
  };

  // Stored messages raise the depth, delivered ones lower it; a survey of the queue sets it.
  void Received(int64_t minute, int64_t n);
  void Delivered(int64_t minute, int64_t n);
  void Queued(int64_t minute, int64_t depth);
  int64_t queued() const { return queued_; }

  Series Window(int64_t last) const;

  // {"from": minute, "received": [...], "delivered": [...], "queued": [...]}, the window ending at `last`.
  ezjson::JsonMap Encode(int64_t last) const;
  // Takes back what Encode wrote; anything unusable is skipped.
  static MinuteHistory Decode(const ezjson::JsonMap& m);

 private:
  struct Slot {
    int64_t minute = -1;  // which minute the slot holds; another means the slot is stale
    uint32_t received = 0;
    uint32_t delivered = 0;
    int64_t queued = 0;
  };

  Slot& slot(int64_t minute);

  std::array<Slot, kMinutes> slots_{};
  int64_t queued_ = 0;
};

}  // namespace mllp
