// Cryptographic primitives from the operating system's libraries (OpenSSL on POSIX, BCrypt and
// CryptoAPI on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cloud/errs/errors.h"

namespace platform {

// Fills `out` from the system's cryptographic random source.
errs::Error RandomBytes(std::span<uint8_t> out);

// HMAC-SHA-1 of `message` under `key`.
std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> message);

// RFC 4648 base64, standard alphabet, with padding, no line breaks.
std::string Base64Encode(std::span<const uint8_t> bytes);

}  // namespace platform
