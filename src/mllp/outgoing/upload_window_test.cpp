/*
 * Checks how the uploadWindow setting becomes the window of DeliveryOptions: 1 and 32 are taken,
 * while 0, 33, a negative, a fraction, a string or a boolean gives the default of 8 and one log
 * line.
 */
#include "mllp/outgoing/upload_window.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace mllp {
namespace {

TEST(DeliveryOptionsTest, TheWindowComesFromTheSettings) {
  const struct {
    const char* settings;
    int64_t window;
    bool logged;
  } cases[] = {
      {R"({})", 8, false},
      {R"({"uploadWindow": null})", 8, false},
      {R"({"uploadWindow": 1})", 1, false},
      {R"({"uploadWindow": 32})", 32, false},
      {R"({"uploadWindow": 0})", 8, true},
      {R"({"uploadWindow": 33})", 8, true},
      {R"({"uploadWindow": -2})", 8, true},
      {R"({"uploadWindow": 2.5})", 8, true},
      {R"({"uploadWindow": "4"})", 8, true},
      {R"({"uploadWindow": true})", 8, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count below covers that case alone; absent and null mean
    // not set and log nothing.
    testing_support::LogCapture log;
    const DeliveryOptions options = deliveryOptions(ezjson::DecodeStr(c.settings).first);
    EXPECT_EQ(options.window, c.window) << c.settings;
    EXPECT_EQ(log.With("w8ndq3").size(), c.logged ? 1u : 0u) << c.settings << log.All();
    EXPECT_EQ(options.windowBytes, DeliveryOptions().windowBytes);
  }
}

}  // namespace
}  // namespace mllp
