// What the commands share in how they answer: exit statuses and one-object JSON output.
#pragma once

#include <ostream>

#include "cloud/ezjson/ezjson.h"

namespace ks_hl7socket {

// The exit statuses of a command that examines the set-up (status, check).
inline constexpr int kExitGood = 0;
inline constexpr int kExitProblem = 1;  // something failed, or the relay is degraded
inline constexpr int kExitUsage = 2;

// The map as one line of JSON, keys in byte order, then a line break.
void WriteJsonLine(const ezjson::JsonMap& m, std::ostream& out);

}  // namespace ks_hl7socket
