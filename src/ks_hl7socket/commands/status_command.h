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

#include "mllp/status/status_report.h"

namespace ks_hl7socket {

using mllp::Liveness;
using mllp::PortQueue;
using mllp::StatusReport;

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
