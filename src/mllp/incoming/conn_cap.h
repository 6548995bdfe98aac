// The relay-wide bound on open connections, so descriptors never run out whatever peers do. The
// pool's task owns it (pool_task.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace mllp {

// The cap's bookkeeping, one call per report; `now` comes from the caller so tests set the time.
// Connections are known by a serial number, unique for the life of the process.
class CapBook {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `trim` hands freed memory back to the system; it is called when the number of connections
  // has fallen well below a peak.
  explicit CapBook(std::function<void()> trim);

  // Admits a new connection. At `limit` the connection that has gone longest without completing a
  // message, and is not waiting for its ACK, is displaced (its `displace` is called) to make room;
  // when every one is waiting, the newcomer is refused (false). Logged once per burst.
  bool Admit(uint64_t serial, std::size_t limit, Time now, std::function<void()> displace);
  // A whole message has arrived: the connection is not displaced until MessageDone.
  void MessageHeld(uint64_t serial);
  // The message is stored and answered (or failed): the connection's wait starts again now.
  void MessageDone(uint64_t serial, Time now);
  void Leave(uint64_t serial, Time now);

  std::size_t size() const { return live_.size(); }

 private:
  struct Entry {
    Time since;  // accepted, or last message done
    bool held = false;
    std::function<void()> displace;
  };

  // Logs the end of a burst once nobody has been displaced or refused for a quiet while.
  void endQuietBurst(Time now);

  std::function<void()> trim_;
  std::unordered_map<uint64_t, Entry> live_;
  std::size_t peak_ = 0;  // most connections since the last trim
  // The current burst at the cap: how many were displaced or refused, the cap it met, and when the
  // last one was.
  bool bursting_ = false;
  std::size_t displaced_ = 0;
  std::size_t refused_ = 0;
  std::size_t burstLimit_ = 0;
  Time lastAtCap_{};
};

// The number of connections the descriptors allow beside the queue files, settings and logs, for
// a soft open-file limit of `fileLimit` (0: the system sets no such limit).
std::size_t descriptorBound(uint64_t fileLimit);

}  // namespace mllp
