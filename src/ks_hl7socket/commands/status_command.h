// The status command: the queue on disk, what the relay last wrote to mllp/status.json, whether it
// runs, and a verdict, as text for people or as one JSON object for monitoring agents. It reads
// only, so it answers at once whether or not the relay runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mllp/status/status_file.h"

namespace ks_hl7socket {

struct PortQueue {
  std::string name;
  int64_t queued = 0;
  int64_t batches = 0;   // batch directories holding queued messages
  int64_t oldestAt = 0;  // Unix seconds; 0 when nothing is queued
};

struct Liveness {
  bool running = false;
  std::string how;  // "service running", "process 1234", ...
};

struct StatusReport {
  int64_t now = 0;
  std::chrono::minutes alertPeriod{15};
  std::vector<PortQueue> ports;
  std::optional<mllp::RelayState> relay;  // absent when the relay never wrote its status file
  Liveness liveness;
  std::vector<std::string> problems;  // empty when healthy
};

// What the report is made from; the defaults read this machine.
struct StatusSources {
  std::function<Liveness(const std::optional<mllp::RelayState>&)> liveness;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The queue under `root` (the relay root), the relay's status file there, and the verdict.
StatusReport GatherStatus(const std::filesystem::path& root, std::chrono::minutes alertPeriod,
                          const StatusSources& sources);

// Whether the relay runs: the service's state where the program manages its service, otherwise
// (and for a console run) whether the process recorded in the status file still exists.
Liveness RealLiveness(const std::optional<mllp::RelayState>& relay);

void PrintStatus(const StatusReport& report, std::ostream& out);
void PrintStatusJson(const StatusReport& report, std::ostream& out);

// 0 healthy, 1 degraded.
int StatusExitCode(const StatusReport& report);

}  // namespace ks_hl7socket
