// Time-based one-time codes (RFC 6238 defaults: HMAC-SHA-1, 30-second steps from the epoch,
// six digits) from a padded base32 key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"

namespace ks6api {

// Whole seconds since the Unix epoch.
using UnixClock = std::function<int64_t()>;
int64_t systemUnixSeconds();

// The code of the current step, or "" and the base32 decoder's error.
errs::Result<std::string> getHOTPToken(std::string_view secret, const UnixClock& now = systemUnixSeconds);

// Zeros in front up to six characters.
std::string prefix0(std::string otp);

}  // namespace ks6api
