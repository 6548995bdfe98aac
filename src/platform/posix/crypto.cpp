#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Base64 is encoded in slices whose length is a multiple of three, so each slice's text joins the
// next without padding in between, and no slice overflows OpenSSL's int lengths.
constexpr size_t kBase64Slice = 3 * 1024 * 1024;

}  // namespace

errs::Error RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return errs::Error::New("RAND_bytes failed");
    }
    out = out.subspan(n);
  }
  return errs::Error();
}

std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, 20> mac{};
  unsigned int len = 0;
  // Fails only when memory runs out; a made-up code would fail the login for reasons nobody could see.
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &len) ==
          nullptr ||
      len != mac.size()) {
    std::fputs("crypto: HMAC-SHA-1 failed\n", stderr);
    std::abort();
  }
  return mac;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kBase64Slice);
    std::string slice((n + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(slice.data()), bytes.data(), static_cast<int>(n));
    text.append(slice.data(), static_cast<size_t>(written));
    bytes = bytes.subspan(n);
  }
  return text;
}

}  // namespace platform
