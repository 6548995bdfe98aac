#include "mllp/outgoing/rotation.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/ezjson/ezjson.h"
#include "cloud/key/key.h"
#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

// Whether `suffix` has the form of the default: 12 characters, three each of symbols, digits,
// upper-case and lower-case letters (in any order), so every generated password meets the same rules.
bool hasSuffixForm(std::string_view suffix) {
  int symbols = 0, digits = 0, upper = 0, lower = 0;
  for (char c : suffix) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !std::isgraph(u)) {
      return false;
    }
    if (std::isdigit(u)) {
      ++digits;
    } else if (std::isupper(u)) {
      ++upper;
    } else if (std::islower(u)) {
      ++lower;
    } else {
      ++symbols;
    }
  }
  return suffix.size() == 12 && symbols == 3 && digits == 3 && upper == 3 && lower == 3;
}

// The setting "passwordSuffix", or the default when it is absent. A value that is not text of the
// default's form is reported (without the value, which is part of every password) and not used.
std::string passwordSuffix(const ezjson::JsonMap& m) {
  auto [value, absent] = ezjson::GetInterface(m, {"passwordSuffix"});
  if (absent) {
    return std::string(kDefaultPasswordSuffix);
  }
  if (!passwordSuffixUsable(value)) {
    logger::Log("hq7wzs",
                "setting passwordSuffix ignored, the default is used: it must be text of 12 characters, three each "
                "of symbols, digits, upper-case and lower-case letters");
    return std::string(kDefaultPasswordSuffix);
  }
  return ezjson::IfaceToString(value).first;
}

// The password waiting in "pwdNext" from an earlier try, which the server may already hold, or a
// new one; saved there before it is used. Saved again when it was waiting: the store may hold it
// from a save that failed, and the store writes nothing when the file already holds it.
errs::Result<std::string> nextPassword(Settings& settings, const ezjson::JsonMap& m) {
  auto [pending, absent] = ezjson::GetString(m, {"pwdNext"});
  std::string next = !absent && !pending.empty() ? pending : key::New(8) + passwordSuffix(m);
  (void)ezjson::SetString(m, next, {"pwdNext"});
  return {next, settings.SetMap(m)};
}

}  // namespace

errs::Error savePassword(Settings& settings, const ezjson::JsonMap& m, const std::string& pwd) {
  (void)ezjson::SetString(m, pwd, {"pwd"});
  m->erase("pwdNext");
  return settings.SetMap(m);
}

bool passwordSuffixUsable(const ezjson::Value& value) {
  auto [suffix, err] = ezjson::IfaceToString(value);
  return !err && hasSuffixForm(suffix);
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
