// The login from the settings: one fresh, logged-in server session per upload check, built from
// the account and server named in conninfo.json. Completes the first-time set-up of a second
// factor by storing the key the server issues.
#pragma once

#include <memory>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"
#include "mllp/store/settings.h"

namespace mllp {

// A logged-in session, or no session and an error whose text is the whole message, which the
// caller logs. An issued second-factor key is saved to `settings` and the call then fails with
// "cvvjur: 2FA code received", so the next call logs in with the key. A password refused while
// "pwdNext" is set (a change the server took before its save) is tried again with "pwdNext", which
// then becomes "pwd"; that save's failure is logged and retried at the next login.
errs::Result<std::unique_ptr<ks6api::Session>> Login(Settings& settings);

}  // namespace mllp
