// The process-wide connection pool: one task that every connection of every port reports to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mllp/incoming/conn_cap.h"
#include "mllp/incoming/pool.h"

namespace mllp {

class pool {
 public:
  // Runs the given work items one at a time, in the order posted.
  using Task = std::function<void(std::function<void()>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `trim` hands freed memory back to the system after a flood of connections.
  pool(Task spin, Clock now, std::function<void()> trim);

  // Reports are taken in the order each connection sends them; only the idle report is answered,
  // on the pool's task, after every report taken before it.
  void ReportActivity(const std::string& id);
  void ReportMessage(const std::string& id);
  void ReportIdle(const poolCom& com, std::function<void(pcReply)> answer);

  // The relay-wide connection cap and budget of buffered bytes (CapBook), kept by the same task.
  void Admit(uint64_t serial, std::size_t limit, std::function<void()> displace, std::function<void(bool)> answer);
  void Reserve(uint64_t serial, std::size_t bytes, std::size_t budget, std::function<void(bool)> answer);
  void Keep(uint64_t serial, std::size_t bytes);
  void MessageHeld(uint64_t serial);
  void MessageDone(uint64_t serial);
  void Leave(uint64_t serial);

 private:
  struct Books {
    PoolBook table;
    CapBook cap;
  };

  void run(std::function<void(Books&)> work);

  Task spin_;
  Clock now_;
  std::shared_ptr<Books> books_;  // touched only by work running in spin_
};

// The pool's task as a strand of the network context.
std::unique_ptr<pool> newPool();

// The process-wide pool, created on first use.
pool& Pool();

}  // namespace mllp
