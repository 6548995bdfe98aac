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

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "mllp/status/status_report.h"
#include "mllp/store/settings.h"
#include "platform/disk.h"

namespace ks_hl7socket {

using mllp::Liveness;
using mllp::PortQueue;
using mllp::StatusReport;

// What the report is made from; the defaults read this machine.
struct StatusSources {
  std::function<Liveness(const std::optional<mllp::RelayState>&)> liveness;
  // The settings, for the alert period. Unreadable ones (an unelevated prompt, another account)
  // leave the default period and make the verdict degraded: the relay cannot read them either if
  // their permissions are wrong, and the person asking may simply lack the rights.
  std::function<errs::Result<ezjson::JsonMap>(const std::filesystem::path& file)> readSettings;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The queue under `root` (the relay root), read through `disk`, the relay's status file and
// settings there, and the verdict.
StatusReport GatherStatus(const std::filesystem::path& root, platform::Disk& disk, const StatusSources& sources);

// Whether the relay runs: the service's state where the program manages its service, otherwise
// (and for a console run) whether the process recorded in the status file still exists.
Liveness RealLiveness(const std::optional<mllp::RelayState>& relay);

void PrintStatus(const StatusReport& report, std::ostream& out);
void PrintStatusJson(const StatusReport& report, std::ostream& out);

// 0 healthy, 1 degraded.
int StatusExitCode(const StatusReport& report);

}  // namespace ks_hl7socket
