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

}  // namespace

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
  std::string newPwd = key::New(8) + passwordSuffix(m);
  auto [oldPwd, readErr] = ezjson::GetString(m, {"pwd"});
  if (readErr) {
    logger::Log("4152sz", readErr.Text());
    return;
  }
  if (auto err = sess.ChangeUserPassword(oldPwd, newPwd, "")) {
    logger::Log("vnbjke", err.Text());
    return;
  }
  (void)ezjson::SetString(m, newPwd, {"pwd"});
  if (auto err = settings.SetMap(m)) {
    // The server already holds the new password, so the relay cannot log in again until an
    // operator puts it into the settings file; the password itself stays out of the log.
    logger::Log("pq3mxv",
                "the new password was set on the server but could not be saved to the settings file:", err.Text());
  }
  lastPwdChange_ = now_();
}

}  // namespace mllp
