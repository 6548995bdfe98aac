// mllp/status.json: what only the running relay knows about itself (process, counters since start,
// the last upload check), for the status command and monitoring agents. It never holds a secret or
// message content. The relay replaces it whole (temporary file, then rename), so a reader sees
// either the old or the new content.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace mllp {

inline constexpr char kStatusFileName[] = "status.json";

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
  bool operator==(const RelayState&) const = default;
};

ezjson::JsonMap EncodeRelayState(const RelayState& state);
// Members that are absent or of the wrong type keep their defaults.
RelayState DecodeRelayState(const ezjson::JsonMap& m);

// Replaces `file` with the state and, when given, its "history" member (each port's last 24 hours):
// a temporary file beside it, then a rename over it.
errs::Error WriteStatusFile(const std::filesystem::path& file, const RelayState& state,
                            const ezjson::JsonMap& history = nullptr);
errs::Result<RelayState> ReadStatusFile(const std::filesystem::path& file);
// The "history" member of the file; null when it has none or cannot be read.
ezjson::JsonMap ReadStatusHistory(const std::filesystem::path& file);

int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// The alert period setting, "alertPeriodMinutes", as a duration.
std::chrono::minutes alertPeriodOf(const ezjson::JsonMap& settings);

}  // namespace mllp
