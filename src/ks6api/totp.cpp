#include "ks6api/totp.h"

#include <array>
#include <chrono>

#include "ks6api/base32.h"
#include "platform/crypto.h"

namespace ks6api {

namespace {

constexpr int64_t kStepSeconds = 30;
constexpr uint32_t kModulus = 1000000;
constexpr size_t kDigits = 6;

// Upper case as Unicode has it, as far as it can matter to base32: ASCII letters, and the two
// lower-case letters whose upper case is ASCII, dotless i (U+0131 -> I) and long s (U+017F -> S).
// Every other non-ASCII character stays non-ASCII in upper case and fails the decoding either way,
// at the same input byte.
std::string upperForBase32(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {
      out += 'I';
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int64_t systemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

errs::Result<std::string> getHOTPToken(std::string_view secret, const UnixClock& now) {
  const auto counter = static_cast<uint64_t>(now() / kStepSeconds);
  auto [key, err] = base32Decode(upperForBase32(secret));
  if (err) {
    return {"", err};
  }
  std::array<uint8_t, 8> message{};
  for (size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  }
  const std::array<uint8_t, 20> mac = platform::HmacSha1(key, message);
  const size_t offset = mac[19] & 0x0f;
  const uint32_t truncated = ((static_cast<uint32_t>(mac[offset]) & 0x7f) << 24) |
                             (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                             (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  return {prefix0(std::to_string(truncated % kModulus)), errs::Error()};
}

std::string prefix0(std::string otp) {
  if (otp.size() < kDigits) {
    otp.insert(0, kDigits - otp.size(), '0');
  }
  return otp;
}

}  // namespace ks6api
