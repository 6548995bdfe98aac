#include "mllp/store/queue_layout.h"

#include <gtest/gtest.h>

#include <limits>

namespace mllp {
namespace {

TEST(PortName, AutomaticBaseTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t port;
  } cases[] = {
      {"port2575", 2575},
      {"Port5932", 5932},
      {"PORT0x1F91", 8081},
      {"port02575", 1405},
      {"port0o17", 15},
      {"port0b101", 5},
      {"port1_000", 1000},
      {"port0x_1F", 31},
      {"port0_7", 7},
      {"port-5", -5},
      {"port+5", 5},
      {"port0", 0},
      {"port", 0},
      {"portal", 0},
      {"port 5932", 0},
      {"port5932 ", 0},
      {"port1__0", 0},
      {"port_10", 0},
      {"port10_", 0},
      {"port0x", 0},
      {"port08", 0},
      {"port0b2", 0},
      {"pot5932", 0},
      {"port99999999999999999999", kMax},
      {"port-99999999999999999999", kMin},
      {"port9223372036854775807", kMax},
      {"port-9223372036854775808", kMin},
      {"port99999999999999999999x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortNumberFromDirName(c.name), c.port) << c.name;
  }
}

}  // namespace
}  // namespace mllp
