/*
 * Converts time points to local calendar time with localtime_r, which need not re-read TZ, hence
 * the separate reload.
 */
#include "platform/clock.h"

namespace platform {

LocalTime ToLocal(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utcOffsetSeconds = static_cast<int>(out.tm.tm_gmtoff);
  return out;
}

void ReloadLocalZone() { tzset(); }

}  // namespace platform
