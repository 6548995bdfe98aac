/*
 * Checks the crypto primitives against published vectors and simple properties. The HMAC and
 * base64 tests walk tables of cases, with Bytes turning strings into the spans the functions take
 * and Hex making a digest comparable with its printed form. Random output has no expected value,
 * so that test only compares two draws.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform {
namespace {

// The span borrows the string's memory, so the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    // Two hex digits and the terminating NUL.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// RFC 2202, section 3.
TEST(Crypto, HmacSha1MatchesRfc2202) {
  struct Case {
    std::string key, data, mac;
  };
  // The 80-byte keys exceed SHA-1's 64-byte block, so HMAC must hash them first.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(
           "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 25),
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(HmacSha1(Bytes(c.key), Bytes(c.data))), c.mac) << c.data;
  }
}

// RFC 4648, section 10, plus bytes that use the last two symbols of the alphabet.
TEST(Crypto, Base64MatchesRfc4648) {
  struct Case {
    std::string bytes, text;
  };
  // The last input's bits split into the values 62, 63, 62, 63, giving "+/+/".
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(Bytes(c.bytes)), c.text) << c.bytes;
  }
}

TEST(Crypto, Base64OfLongInputHasNoLineBreaks) {
  std::string bytes(204800, '\0');
  std::string text = Base64Encode(Bytes(bytes));
  // Each started group of three bytes gives four characters: 204800 bytes make 68267 groups, so
  // 273068 characters.
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Crypto, RandomBytesFillsAndDiffers) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);  // 2^-512 chance of a false failure
  // An empty request must succeed, not be reported as an error.
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace platform
