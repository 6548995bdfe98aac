#include "mllp/outgoing/login.h"

#include <string>
#include <string_view>
#include <tuple>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "mllp/outgoing/rotation.h"

namespace mllp {
namespace {

constexpr std::string_view kUserPlaceholder = "user name goes here";
constexpr std::string_view kKeyIssued = "set2facode:";
// How the login dialogue reports a password the server does not take.
constexpr std::string_view kPasswordRefused = "skjdfh:";

errs::Error readText(const ezjson::JsonMap& m, const char* key, const char* tag, std::string& out) {
  auto [text, err] = ezjson::GetString(m, {key});
  if (err) {
    return errs::Error::New(std::string(tag) + ": " + err.Text());
  }
  out = std::move(text);
  return {};
}

}  // namespace

errs::Error ReadAccount(const ezjson::JsonMap& m, AccountSettings& a) {
  if (auto err = readText(m, "user", "fjgfj", a.user)) {
    return err;
  }
  if (a.user == kUserPlaceholder) {
    return errs::Error::New("jevxmd: Setup config file");
  }
  const struct {
    const char* key;
    const char* tag;
    std::string* out;
  } texts[] = {{"pwd", "hgdkl", &a.pwd},
               {"domain", "ggdhs", &a.domain},
               {"host", "jdjjfk", &a.host},
               {"port", "hjheh", &a.port},
               {"prefix", "jdjbvc", &a.prefix}};
  for (const auto& t : texts) {
    if (auto err = readText(m, t.key, t.tag, *t.out)) {
      return err;
    }
  }
  auto [useTls, tlsErr] = ezjson::GetBool(m, {"useTls"});
  if (tlsErr) {
    return errs::Error::New("djrhq: " + tlsErr.Text());
  }
  a.useTls = useTls;
  return readText(m, "2faKey", "fdgut", a.faKey);
}

namespace {

// The server has just issued a second-factor key: keep it in the settings for the next login.
// The key is a secret, so neither it nor the map holding it is ever logged.
errs::Error storeIssuedKey(Settings& settings, const ezjson::JsonMap& m, std::string key) {
  if (auto err = ezjson::SetIface(m, ezjson::Value(std::move(key)), {"2faKey"})) {
    return errs::Error::New("kdjdfn: " + err.Text());
  }
  if (auto err = settings.SetMap(m)) {
    // Without the saved key every later login fails, so an operator must hear of it.
    logger::Log("qzk4rw", "unable to save the issued 2FA key to the settings file:", err.Text());
  }
  return errs::Error::New("cvvjur: 2FA code received");
}

// A fresh session logged in with `password`, or the login's error.
errs::Result<std::unique_ptr<ks6api::Session>> loginAs(const AccountSettings& a, const std::string& password) {
  std::unique_ptr<ks6api::Session> sess = ks6api::NewSession(a.useTls, a.host, a.port, a.prefix);
  errs::Error err = sess->Login(a.user, password, a.domain, a.faKey);
  return {std::move(sess), std::move(err)};
}

}  // namespace

errs::Result<std::unique_ptr<ks6api::Session>> Login(Settings& settings) {
  ezjson::JsonMap m = settings.GetMap();
  AccountSettings a;
  if (auto err = ReadAccount(m, a)) {
    return {nullptr, err};
  }
  auto [sess, err] = loginAs(a, a.pwd);
  auto [next, noNext] = ezjson::GetString(m, {"pwdNext"});
  if (err && err.Text().rfind(kPasswordRefused, 0) == 0 && !noNext && !next.empty()) {
    // A password change may have reached the server without its save: the server holds pwdNext.
    std::tie(sess, err) = loginAs(a, next);
    if (!err) {
      if (auto saveErr = savePassword(settings, m, next)) {
        logger::Log("pn7wqa", "logged in with pwdNext, which could not be saved as pwd; the next login tries again:",
                    saveErr.Text());
      }
    }
  }
  if (!err) {
    return {std::move(sess), errs::Error()};
  }
  const std::string& text = err.Text();
  if (text.rfind(kKeyIssued, 0) == 0) {
    return {nullptr, storeIssuedKey(settings, m, text.substr(kKeyIssued.size()))};
  }
  return {nullptr, errs::Error::New("gebdms: " + text)};
}

}  // namespace mllp
