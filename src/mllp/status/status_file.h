// mllp/status.json: what only the running relay knows about itself (process, counters since start,
// the last upload check), for the status command and monitoring agents. It never holds a secret or
// message content. The relay replaces it whole (temporary file, then rename), so a reader sees
// either the old or the new content.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "platform/disk.h"

namespace mllp {

inline constexpr char kStatusFileName[] = "status.json";

// The first message of a port's queue, when every attempt to deliver it since the relay started
// has failed: the port's delivery waits behind it (an operator may hold it).
struct StuckHead {
  std::string file;       // under the port's files directory, "batch000000007/msg000000042"
  std::string controlId;  // MSH-10; empty when the file could not be read
  int64_t firstFailedAt = 0;
  int64_t attempts = 0;
  std::string lastError;
  bool operator==(const StuckHead&) const = default;
};

// Times are Unix seconds; 0 means "never".
struct RelayState {
  int64_t pid = 0;
  std::string version;
  int64_t startedAt = 0;
  int64_t received = 0;   // messages stored since start
  int64_t delivered = 0;  // messages the server accepted since start
  int64_t lastCheckAt = 0;
  std::string lastCheckResult;  // "ok", "idle" (nothing queued) or "failed"
  int64_t lastSuccessAt = 0;    // the last check that did not fail
  int64_t lastDeliveryAt = 0;
  int64_t failingSince = 0;  // the first of the checks that have failed without a break
  std::string lastError;
  std::map<std::string, StuckHead> stuck;  // by port directory name, as the last check ended
  bool operator==(const RelayState&) const = default;
};

ezjson::JsonMap EncodeRelayState(const RelayState& state);
// {"file", "controlId", "firstFailedAt", "attempts", "lastError"}, as the status file and the
// status command's JSON hold it.
ezjson::JsonMap EncodeStuckHead(const StuckHead& head);
// A port's stuck head in words: "batch…/msg… (control id X) has failed N times since T: error".
std::string DescribeStuckHead(const StuckHead& head);
// Members that are absent or of the wrong type keep their defaults.
RelayState DecodeRelayState(const ezjson::JsonMap& m);

// Replaces `file` with the state and, when given, its "history" member (each port's last 24 hours):
// a temporary file beside it, then a rename over it.
errs::Error WriteStatusFile(platform::Disk& disk, const std::filesystem::path& file, const RelayState& state,
                            const ezjson::JsonMap& history = nullptr);
errs::Result<RelayState> ReadStatusFile(platform::Disk& disk, const std::filesystem::path& file);
// The "history" member of the file; null when it has none or cannot be read.
ezjson::JsonMap ReadStatusHistory(platform::Disk& disk, const std::filesystem::path& file);

int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// The alert period setting, "alertPeriodMinutes", as a duration.
std::chrono::minutes alertPeriodOf(const ezjson::JsonMap& settings);

}  // namespace mllp
