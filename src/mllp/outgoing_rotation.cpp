#include "mllp/outgoing_rotation.h"

#include <string>
#include <utility>

#include "cloud/ezjson/ezjson.h"
#include "cloud/key/key.h"
#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

std::string passwordSuffix(const ezjson::JsonMap& m) {
  auto [suffix, err] = ezjson::GetString(m, {"passwordSuffix"});
  return err ? std::string(kDefaultPasswordSuffix) : suffix;
}

}  // namespace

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
  ezjson::SetString(m, newPwd, {"pwd"});
  if (auto err = settings.SetMap(m)) {
    // The server already holds the new password, so the relay cannot log in again until an
    // operator puts it into the settings file; the password itself stays out of the log.
    logger::Log("pq3mxv",
                "the new password was set on the server but could not be saved to the settings file:", err.Text());
  }
  lastPwdChange_ = now_();
}

}  // namespace mllp
