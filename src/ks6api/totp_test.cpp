#include "ks6api/totp.h"

#include <gtest/gtest.h>

#include <string>

#include "ks6api/base32.h"

namespace ks6api {
namespace {

// "12345678901234567890", the SHA-1 key of RFC 6238 Appendix B, as padded base32.
constexpr const char* kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

UnixClock At(int64_t seconds) {
  return [seconds] { return seconds; };
}

TEST(GetHOTPToken, Rfc6238Sha1Vectors) {
  struct Case {
    int64_t time;
    const char* code;  // last six digits of the eight-digit codes of the RFC
  };
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const Case& c : cases) {
    auto [code, err] = getHOTPToken(kRfcKey, At(c.time));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(code, c.code) << c.time;
  }
}

TEST(GetHOTPToken, LowerCaseKeyAndStepBoundaries) {
  EXPECT_EQ(getHOTPToken("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", At(59)).first, "287082");
  EXPECT_EQ(getHOTPToken(kRfcKey, At(30)).first, getHOTPToken(kRfcKey, At(59)).first);
  EXPECT_NE(getHOTPToken(kRfcKey, At(59)).first, getHOTPToken(kRfcKey, At(60)).first);
}

// Upper-casing is Unicode's: dotless i and long s become I and S; other letters stay outside the
// alphabet, and the error names the byte where the upper-cased text went wrong.
TEST(GetHOTPToken, UnicodeUpperCasing) {
  const std::string dotlessI = "\xC4\xB1";  // U+0131
  const std::string longS = "\xC5\xBF";     // U+017F
  auto [fromDotless, dotlessErr] = getHOTPToken(dotlessI + "234567A", At(59));
  EXPECT_FALSE(dotlessErr) << dotlessErr.Text();
  EXPECT_EQ(fromDotless, getHOTPToken("I234567A", At(59)).first);
  EXPECT_EQ(getHOTPToken(longS + "234567A", At(59)).first, getHOTPToken("S234567A", At(59)).first);
  EXPECT_EQ(getHOTPToken(dotlessI + "\xC3\xA9", At(59)).second.Text(), "illegal base32 data at input byte 1");
}

TEST(GetHOTPToken, KeyMustBePaddedBase32) {
  EXPECT_EQ(getHOTPToken("JBSWY3DPEHPK3PX", At(0)).second.Text(),  // 15 characters, no padding
            "illegal base32 data at input byte 8");
  auto [code, err] = getHOTPToken("JBSWY3DPEHPK3PX=", At(0));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(code.size(), 6u);
  auto [emptyCode, emptyErr] = getHOTPToken("", At(0));
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(emptyCode.size(), 6u);
  auto [badCode, badErr] = getHOTPToken("JBSW Y3DP", At(0));
  EXPECT_EQ(badCode, "");
  EXPECT_EQ(badErr.Text(), "illegal base32 data at input byte 4");
}

TEST(Base32Decode, StrictPaddedForm) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: must fail
    int offset;         // where the failure is reported
  };
  const Case cases[] = {
      {"", "", 0},
      {"MY======", "f", 0},
      {"MZXQ====", "fo", 0},
      {"MZXW6===", "foo", 0},
      {"MZXW6YQ=", "foob", 0},
      {"MZXW6YTB", "fooba", 0},
      {"MZXW6YTBOI======", "foobar", 0},
      {"MZXW\r\n6YTB\n", "fooba", 0},
      {"MZXW6", nullptr, 0},             // a group cut short: at its start
      {"MZXW6YTBOI", nullptr, 8},        // the second group cut short
      {"M=======", nullptr, 1},          // one data character cannot hold a byte ("=" too early)
      {"MZX=====", nullptr, 3},          // three neither: at the first "="
      {"MZXW6Y==", nullptr, 6},          // six neither
      {"MZ=", nullptr, 3},               // padding too short: at the end
      {"MZ=W6YTB", nullptr, 2},          // padding inside a group: one byte before the intruder
      {"MY======MZXW6YTB", nullptr, 2},  // "=" with a whole group after it is no padding
      {"MY======A", nullptr, 8},         // data after the padded group (Go would ignore it)
      {"mzxw6ytb", nullptr, 0},          // lower case is the caller's business
      {"MZXW6YT1", nullptr, 7},          // outside the alphabet
      {"MZXW\r\n6YT1", nullptr, 7},      // offsets count without the line breaks
  };
  for (const Case& c : cases) {
    auto [bytes, err] = base32Decode(c.text);
    if (c.bytes == nullptr) {
      EXPECT_EQ(err.Text(), "illegal base32 data at input byte " + std::to_string(c.offset)) << c.text;
      EXPECT_TRUE(bytes.empty()) << c.text;
      continue;
    }
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
  }
}

TEST(Prefix0, PadsToSixDigits) {
  EXPECT_EQ(prefix0("42"), "000042");
  EXPECT_EQ(prefix0(""), "000000");
  EXPECT_EQ(prefix0("123456"), "123456");
  EXPECT_EQ(prefix0("1234567"), "1234567");
}

}  // namespace
}  // namespace ks6api
