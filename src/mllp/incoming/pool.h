// The connection pool's bookkeeping: which connections are alive, and the answer to an idle one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "cloud/errs/errors.h"

namespace mllp {

// One connection as the pool knows it: sent with every report.
struct poolCom {
  std::string id;      // six random characters; may repeat between connections
  errs::Error err;     // the last read error, set before each idle report
  bool ended = false;  // that error ended the stream (end of stream, reset): nothing more will come
};

// The answer to an idle report.
struct pcReply {
  bool endCom = false;  // close the connection
  std::string message;  // why, when endCom
};

struct poolItem {
  std::string id;
  std::chrono::steady_clock::time_point lastActivity;
  int64_t messages = 0;
};

using PoolTable = std::unordered_map<std::string, poolItem>;

inline constexpr std::size_t kMaxConns = 10;

// A poolCom with a fresh id and no error.
poolCom newPoolCom();

// The item with the earliest activity (the first met among equals), or none for an empty table.
std::optional<std::string> oldestConn(const PoolTable& table);

// Drops the least recently active items until at most `limit` remain.
void enforceMaxConns(PoolTable& table, std::size_t limit);

// The pool's decisions, one call per report; `now` comes from the caller so tests set the time.
class PoolBook {
 public:
  void Activity(const std::string& id, std::chrono::steady_clock::time_point now);
  void Message(const std::string& id, std::chrono::steady_clock::time_point now);
  // Idle is not activity: it enforces the limit and ends connections evicted or whose stream ended.
  pcReply Inactivity(const poolCom& com);

  const PoolTable& table() const { return table_; }

 private:
  PoolTable table_;
};

}  // namespace mllp
