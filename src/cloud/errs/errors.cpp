/*
 * Builds failure texts and the zoned time stamp some of them carry. A new failure gets its
 * message, token and stamp on one line; TraceIfErr then adds a line below without a stamp, so a
 * chain reads from the innermost cause outwards. Success passes through both wrappers as success,
 * so callers can wrap without testing first.
 */
#include "cloud/errs/errors.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

namespace errs {

std::string Rfc3339Now() {
  platform::LocalTime lt = platform::ToLocal(std::chrono::system_clock::now());
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out = stamp;
  if (lt.utcOffsetSeconds == 0) {
    return out + "Z";
  }
  // The sign is written separately, so the split works on the absolute offset: -12600 seconds
  // gives 210 minutes and "-03:30". Without abs, both parts would carry a minus.
  int minutes = std::abs(lt.utcOffsetSeconds) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", lt.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

Error NewClnErr(std::string_view token, std::string_view message) {
  std::string text;
  text.append(message).append(" - ").append(token).append(" - ").append(Rfc3339Now());
  return Error::New(std::move(text));
}

Error ErrIfErr(std::string_view token, const Error& err) {
  if (!err) {
    return Error();
  }
  return NewClnErr(token, err.Text());
}

Error TraceIfErr(const Error& err, std::string_view token, std::string_view message) {
  if (!err) {
    return Error();
  }
  std::string text = err.Text();
  text.append("\n>").append(message).append(" - ").append(token);
  return Error::New(std::move(text));
}

bool HasToken(const Error& err, std::string_view token) { return err && err.Text().find(token) != std::string::npos; }

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // A u8string holds char8_t and does not convert to std::string, so its bytes are copied one by
  // one.
  return std::string(text.begin(), text.end());
}

}  // namespace errs
