#include "mllp/incoming/settings_access.h"

#include <gtest/gtest.h>

namespace mllp {
namespace {

TEST(SettingsAccess, ByteSettings) {
  EXPECT_EQ(arrayOfIntsToBytes({11, 284, -1}), std::string("\x0b\x1c\xff", 3));
}

}  // namespace
}  // namespace mllp
