// The relay-wide bounds on open connections and on the bytes their messages in flight hold, so
// descriptors and memory never run out whatever peers do. The pool's task owns them (pool_task.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace mllp {

// One burst of connections meeting a bound, logged once when it starts and once, with its counts,
// when nobody has met the bound for a quiet while; a flood hovering at the bound is one burst.
class BurstLog {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `what` names the bound ("Connection limit of"); `reached` ends the first line.
  BurstLog(const char* startTag, const char* endTag, const char* what, const char* reached);

  void Displaced(std::size_t bound, Time now);
  void Refused(std::size_t bound, Time now);
  void EndIfQuiet(Time now);

 private:
  void met(std::size_t bound, Time now);

  const char* startTag_;
  const char* endTag_;
  const char* what_;
  const char* reached_;
  bool bursting_ = false;
  std::size_t displaced_ = 0;
  std::size_t refused_ = 0;
  std::size_t bound_ = 0;  // the bound when the burst started
  Time last_{};            // when the bound was last met
};

// The bounds' bookkeeping, one call per report; `now` comes from the caller so tests set the time.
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
  // Grants a connection `bytes` more of the `budget` shared by all. Past the budget, the connection
  // holding the most bytes without a whole message is displaced, until the bytes fit; when that is
  // the asker itself (it also wins ties) or nobody can be, the asker is refused (false) and leaves
  // the book. A connection the book no longer knows (displaced) is refused. Logged once per burst.
  bool Reserve(uint64_t serial, std::size_t bytes, std::size_t budget, Time now);
  // The connection now holds `bytes` of the budget, no more than before (a message is done).
  void Keep(uint64_t serial, std::size_t bytes);
  // A whole message has arrived: the connection is not displaced until MessageDone.
  void MessageHeld(uint64_t serial);
  // The message is stored and answered (or failed): the connection's wait starts again now.
  void MessageDone(uint64_t serial, Time now);
  void Leave(uint64_t serial, Time now);

  std::size_t size() const { return live_.size(); }
  // The bytes granted to the connections in the book.
  std::size_t buffered() const { return buffered_; }

 private:
  struct Entry {
    Time since;  // accepted, or last message done
    bool held = false;
    std::size_t bytes = 0;  // of the budget
    std::function<void()> displace;
  };
  using Live = std::unordered_map<uint64_t, Entry>;

  // The connection holding the most bytes that may be displaced, `asker` among equals.
  Live::iterator mostBuffered(uint64_t asker);
  // Takes the connection out of the book and its bytes out of the budget.
  void drop(Live::iterator it);
  // Drops the connection and closes it.
  void evict(Live::iterator it);

  std::function<void()> trim_;
  Live live_;
  std::size_t buffered_ = 0;
  std::size_t peak_ = 0;  // most connections since the last trim
  BurstLog atCap_;
  BurstLog atBudget_;
};

// The number of connections the descriptors allow beside the queue files, settings and logs, for
// a soft open-file limit of `fileLimit` (0: the system sets no such limit).
std::size_t descriptorBound(uint64_t fileLimit);

}  // namespace mllp
