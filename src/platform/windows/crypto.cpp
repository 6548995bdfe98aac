#include "platform/crypto.h"

// windows.h first: bcrypt.h and wincrypt.h build on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Base64 is encoded in slices whose length is a multiple of three, so each slice's text joins the
// next without padding in between, and no slice overflows the API's DWORD lengths.
constexpr size_t kBase64Slice = 3 * 1024 * 1024;

// These calls fail only when the system's crypto provider is unusable; a made-up code or an empty
// upload chunk would fail later for reasons nobody could see.
[[noreturn]] void CryptoFailed(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// Releases the algorithm provider and the hash object on every way out.
struct HmacHandles {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~HmacHandles() {
    if (hash != nullptr) {
      BCryptDestroyHash(hash);
    }
    if (alg != nullptr) {
      BCryptCloseAlgorithmProvider(alg, 0);
    }
  }
};

}  // namespace

errs::Error RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), ULONG_MAX);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return errs::Error::New("BCryptGenRandom failed");
    }
    out = out.subspan(n);
  }
  return errs::Error();
}

std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, 20> mac{};
  HmacHandles h;
  bool ok = BCRYPT_SUCCESS(
                BCryptOpenAlgorithmProvider(&h.alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(h.alg, &h.hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                            static_cast<ULONG>(key.size()), 0)) &&
            BCRYPT_SUCCESS(
                BCryptHashData(h.hash, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()), 0)) &&
            BCRYPT_SUCCESS(BCryptFinishHash(h.hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
  if (!ok) {
    CryptoFailed("HMAC-SHA-1");
  }
  return mac;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  while (!bytes.empty()) {
    DWORD n = static_cast<DWORD>(std::min(bytes.size(), kBase64Slice));
    DWORD size = 0;
    if (!CryptBinaryToStringA(bytes.data(), n, kFlags, nullptr, &size)) {
      CryptoFailed("base64 encoding");
    }
    std::string slice(size, '\0');
    if (!CryptBinaryToStringA(bytes.data(), n, kFlags, slice.data(), &size)) {
      CryptoFailed("base64 encoding");
    }
    // The reported size may or may not count the terminating NUL.
    slice.resize(std::char_traits<char>::length(slice.c_str()));
    text += slice;
    bytes = bytes.subspan(n);
  }
  return text;
}

}  // namespace platform
