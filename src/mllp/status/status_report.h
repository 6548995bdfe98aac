// The relay's status as one report: the queue on disk per port, what the relay knows of itself,
// whether it runs, and the problems that make it degraded. The status command and the relay's own
// status endpoint both build it and answer it as the same JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "platform/disk.h"
#include "mllp/status/status_file.h"

namespace mllp {

struct PortQueue {
  std::string name;
  int64_t queued = 0;
  int64_t batches = 0;   // batch directories holding queued messages
  int64_t oldestAt = 0;  // Unix seconds; 0 when nothing is queued
  int64_t held = 0;      // messages an operator set aside (hold), out of the uploader's sight
  std::optional<StuckHead> stuck;  // the first message, when it failed in the relay's last check
};

struct Liveness {
  bool running = false;
  std::string how;  // "service running", "process 1234", ...
};

struct StatusReport {
  int64_t now = 0;
  std::chrono::minutes alertPeriod{15};
  std::vector<PortQueue> ports;
  std::optional<RelayState> relay;  // absent when the relay never wrote its status file
  Liveness liveness;
  std::vector<std::string> problems;  // empty when healthy
};

// One port directory's queue and held messages; a batch that cannot be listed counts as empty.
PortQueue SurveyPort(const std::filesystem::path& portDir, platform::Disk& disk);

// What is wrong, from the liveness, the queue and the last successful check.
std::vector<std::string> ProblemsOf(const StatusReport& report);

// {"health", "now", "alertPeriodMinutes", "problems", "relay", "ports"}.
ezjson::JsonMap StatusObject(const StatusReport& report);

}  // namespace mllp
