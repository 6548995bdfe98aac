/*
 * Checks the conversion of byte settings and the derivation of the buffer budget on literal maps,
 * without a store.
 */
#include "mllp/incoming/settings_access.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mllp {
namespace {

// 284 is 256 + 28, so 0x1c remains; -1 gives 0xff.
TEST(SettingsAccess, ByteSettings) {
  EXPECT_EQ(arrayOfIntsToBytes({11, 284, -1}), std::string("\x0b\x1c\xff", 3));
}

// Four times 2^62 would overflow 64 bits, hence SIZE_MAX; -5 counts as not set, so the 256 MiB
// default applies.
TEST(SettingsAccess, BufferedBytesBudget) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* settings;
    std::size_t want;
  } cases[] = {
      {"{}", 256 * kMiB},
      {R"({"maxMessageBytes": 104857600})", 400 * kMiB},
      {R"({"maxMessageBytes": 4611686018427387904})", SIZE_MAX},
      {R"({"maxBufferedBytes": 33554432})", 32 * kMiB},
      {R"({"maxBufferedBytes": 1000})", kMiB},
      {R"({"maxBufferedBytes": -5, "maxMessageBytes": 1000})", 256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto [m, err] = ezjson::DecodeStr(c.settings);
    ASSERT_FALSE(err);
    EXPECT_EQ(limitsFrom(m).maxBufferedBytes, c.want);
  }
}

}  // namespace
}  // namespace mllp
