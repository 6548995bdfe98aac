// Local wall-clock time, read the same way on every platform.
#pragma once

#include <chrono>
#include <ctime>

namespace platform {

struct LocalTime {
  std::tm tm{};            // broken-down local time
  int utcOffsetSeconds{};  // local zone's offset east of UTC at that moment
};

// Breaks a point in time down in the process's local zone.
LocalTime ToLocal(std::chrono::system_clock::time_point when);

// Reads the local zone afresh: the C runtime keeps what it read first, so a zone changed by the
// administrator would otherwise show only after a restart.
void ReloadLocalZone();

}  // namespace platform
