#include "cloud/key/key.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "cloud/key/keys.h"

namespace key {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

TEST(Key, LengthAlphabetAndLeadingLetter) {
  for (int n : {1, 6, 8, 40}) {
    for (int round = 0; round < 200; ++round) {
      std::string k = New(n);
      ASSERT_EQ(k.size(), static_cast<size_t>(n));
      ASSERT_TRUE(IsLetter(k[0])) << k;
      ASSERT_EQ(k.find_first_not_of(kAlphabet), std::string::npos) << k;
    }
  }
  EXPECT_EQ(New(0), "");
  EXPECT_EQ(New(-5), "");
}

// Bounds of +-5% around the expected count lie more than seven standard deviations out, so a fair
// source never fails them, while a plain byte modulo (letters W-Z 8.6% short, A-D 12.5% over in
// later positions) always does.
TEST(Key, CharactersAreUniform) {
  constexpr int kPerChar = 20000;
  std::array<int, 26> first{};
  for (int i = 0; i < 26 * kPerChar; ++i) {
    ++first[New(1)[0] - 'A'];
  }
  for (int count : first) {
    EXPECT_NEAR(count, kPerChar, kPerChar / 20);
  }
  std::array<int, 36> later{};
  for (int i = 0; i < kPerChar; ++i) {
    std::string k = New(37);
    for (size_t p = 1; p < k.size(); ++p) {
      ++later[kAlphabet.find(k[p])];
    }
  }
  for (int count : later) {
    EXPECT_NEAR(count, kPerChar, kPerChar / 20);
  }
}

// 240 lies above the last whole multiple of 26 (234) but below that of 36 (252).
errs::Error Alternating240And1(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i % 2 == 0 ? 240 : 1;
  }
  return errs::Error();
}

TEST(Key, BytesPastTheLastWholeMultipleAreSkipped) {
  RandomPool pool(Alternating240And1);
  EXPECT_EQ(New(3, pool), "BYB");
}

int failuresLeft = 0;
errs::Error FailsThenAlternates(std::span<uint8_t> out) {
  if (failuresLeft > 0) {
    --failuresLeft;
    return errs::Error::New("source failed");
  }
  return Alternating240And1(out);
}

TEST(Key, SourceFailuresAreRetriedThenFatal) {
  failuresLeft = 2;
  RandomPool flaky(FailsThenAlternates);
  EXPECT_EQ(New(3, flaky), "BYB");

  failuresLeft = 3;
  RandomPool broken(FailsThenAlternates);
  EXPECT_DEATH(New(6, broken), "key: the system random source failed");
}

}  // namespace
}  // namespace key
