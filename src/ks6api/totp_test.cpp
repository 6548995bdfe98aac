#include "ks6api/totp.h"

#include <gtest/gtest.h>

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

TEST(GetHOTPToken, KeyMustBePaddedBase32) {
  EXPECT_TRUE(getHOTPToken("JBSWY3DPEHPK3PX", At(0)).second);  // 15 characters, no padding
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
  };
  const Case cases[] = {
      {"", ""},
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"MZXW\r\n6YTB\n", "fooba"},
      {"MZXW6", nullptr},             // not a whole group
      {"M=======", nullptr},          // one data character cannot hold a byte
      {"MZX=====", nullptr},          // three neither
      {"MZXW6Y==", nullptr},          // six neither
      {"MY======MZXW6YTB", nullptr},  // data after padding
      {"MZ=W6YTB", nullptr},          // padding inside a group
      {"mzxw6ytb", nullptr},          // lower case is the caller's business
      {"MZXW6YT1", nullptr},          // outside the alphabet
  };
  for (const Case& c : cases) {
    auto [bytes, err] = base32Decode(c.text);
    if (c.bytes == nullptr) {
      EXPECT_TRUE(err) << c.text;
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
