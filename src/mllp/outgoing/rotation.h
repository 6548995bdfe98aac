// The daily change of the account password: at the end of a logged-in check whose last change is
// older than the allowed age, a new password is set on the server and written to the settings.
//
// The new password reaches the settings file before the server hears of it, as "pwdNext", so that
// no failure between the two (a full disk, a crash) leaves the relay without the password the
// server holds. Once the server has taken it, it becomes "pwd" and "pwdNext" goes; until then a
// login refused with "pwd" tries "pwdNext" (see Login).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cloud/ezjson/ezjson.h"
#include "ks6api/session.h"
#include "mllp/store/settings.h"

namespace mllp {

// Makes `pwd`, which the server has taken, the account password in the settings read as `m`, and
// drops "pwdNext".
errs::Error savePassword(Settings& settings, const ezjson::JsonMap& m, const std::string& pwd);

class PasswordRotation {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The last change counts as two days before creation, so the first logged-in check rotates.
  PasswordRotation(std::chrono::system_clock::duration maxAge, Clock now);

  // Changes the password when it is older than the allowed age. Failures are logged, never the
  // password; a change not made (its "pwdNext" not saved, or the server refusing it) leaves the age
  // as it was, so the next logged-in check tries again, with the same "pwdNext" once it is saved.
  void rotateIfDue(ks6api::Session& sess, Settings& settings);

 private:
  const std::chrono::system_clock::duration maxAge_;
  const Clock now_;
  // Read and written by check tasks only, which never overlap.
  std::chrono::system_clock::time_point lastPwdChange_;
};

}  // namespace mllp
