#include "mllp/outgoing/rotation.h"

#include <string>
#include <string_view>
#include <utility>

#include "cloud/ezjson/ezjson.h"
#include "cloud/key/key.h"
#include "cloud/logwriter/logger.h"
#include "mllp/store/settings_keys.h"

namespace mllp {
namespace {

// The password waiting in "pwdNext" from an earlier try, which the server may already hold, or a
// new one; saved there before it is used. Saved again when it was waiting: the store may hold it
// from a save that failed, and the store writes nothing when the file already holds it.
errs::Result<std::string> nextPassword(Settings& settings, const ezjson::JsonMap& m) {
  auto [pending, absent] = ezjson::GetString(m, {"pwdNext"});
  std::string next = !absent && !pending.empty() ? pending : key::New(8) + settings::Text(m, settings::kPasswordSuffix);
  (void)ezjson::SetString(m, next, {"pwdNext"});
  return {next, settings.SetMap(m)};
}

}  // namespace

errs::Error savePassword(Settings& settings, const ezjson::JsonMap& m, const std::string& pwd) {
  (void)ezjson::SetString(m, pwd, {"pwd"});
  m->erase("pwdNext");
  return settings.SetMap(m);
}

PasswordRotation::PasswordRotation(std::chrono::system_clock::duration maxAge, Clock now)
    : maxAge_(maxAge), now_(std::move(now)), lastPwdChange_(now_() - std::chrono::hours(48)) {}

void PasswordRotation::rotateIfDue(ks6api::Session& sess, Settings& settings) {
  if (now_() - lastPwdChange_ <= maxAge_) {
    return;
  }
  ezjson::JsonMap m = settings.GetMap();
  auto [oldPwd, readErr] = ezjson::GetString(m, {"pwd"});
  if (readErr) {
    logger::Log("4152sz", readErr.Text());
    return;
  }
  auto [newPwd, saveErr] = nextPassword(settings, m);
  if (saveErr) {
    logger::Log("pn4kzt", "the password is not changed: the new one could not be saved to the settings file first:",
                saveErr.Text());
    return;
  }
  if (auto err = sess.ChangeUserPassword(oldPwd, newPwd, "")) {
    logger::Log("vnbjke", err.Text());
    return;
  }
  lastPwdChange_ = now_();
  if (auto err = savePassword(settings, m, newPwd)) {
    logger::Log("pq3mxv",
                "the new password was set on the server but could not be saved as pwd; it stays in pwdNext, "
                "which the next login takes:",
                err.Text());
  }
}

}  // namespace mllp
