// The login from the settings: one fresh, logged-in server session per upload check, built from
// the account and server named in conninfo.json. Completes the first-time set-up of a second
// factor by storing the key the server issues.
#pragma once

#include <memory>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "ks6api/session.h"
#include "mllp/store/settings.h"

namespace mllp {

// The account and server that conninfo.json names.
struct AccountSettings {
  std::string user;
  std::string pwd;
  std::string domain;
  std::string host;
  std::string port;
  std::string prefix;
  bool useTls = false;
  std::string faKey;
};

// Reads the keys in their fixed order; the first failure (a key missing or of the wrong type, or
// the placeholder account "jevxmd: Setup config file") ends the reading.
errs::Error ReadAccount(const ezjson::JsonMap& m, AccountSettings& a);

// A logged-in session, or no session and an error whose text is the whole message, which the
// caller logs. An issued second-factor key is saved to `settings` and the call then fails with
// "cvvjur: 2FA code received", so the next call logs in with the key. A password refused while
// "pwdNext" is set (a change the server took before its save) is tried again with "pwdNext", which
// then becomes "pwd"; that save's failure is logged and retried at the next login.
errs::Result<std::unique_ptr<ks6api::Session>> Login(Settings& settings);

}  // namespace mllp
