#include "platform/clock.h"

namespace platform {

LocalTime ToLocal(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  LocalTime out;
  localtime_s(&out.tm, &t);
  // The broken-down local time read as if it were UTC differs from t by the zone's offset.
  std::tm copy = out.tm;
  out.utcOffsetSeconds = static_cast<int>(_mkgmtime(&copy) - t);
  return out;
}

void ReloadLocalZone() { _tzset(); }

}  // namespace platform
