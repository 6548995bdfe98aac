#include "cloud/logwriter/logger.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "cloud/errs/errors.h"

namespace logger {
namespace {

struct Capture : Output {
  std::vector<std::string> lines;
  void Write(std::string_view line) override { lines.emplace_back(line); }
};

TEST(Logger, OneLinePerCallWithStampAndBlankSeparatedItems) {
  auto capture = std::make_shared<Capture>();
  SetOutput(capture);
  Log("uhfjuf", "Starting kestrane HL7 socket server", 42, true, errs::Error::New("boom"));
  SetOutput(nullptr);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      capture->lines[0],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d uhfjuf Starting kestrane HL7 socket server 42 true boom\n)")))
      << capture->lines[0];
}

// An output whose flush waits until the test lets it finish: a hung disk.
struct HeldFlush : Output {
  void Write(std::string_view) override {}
  void Flush() override { release.get_future().wait(); }
  std::promise<void> release;
};

// A fatal exit waits for the log's flush only so long: a flush that hangs must not keep the
// process alive; one that finishes is waited for.
TEST(Logger, FlushWaitsForTheOutputAtMostTheLimit) {
  auto held = std::make_shared<HeldFlush>();
  SetOutput(held);
  EXPECT_FALSE(Flush(std::chrono::milliseconds(20)));
  held->release.set_value();
  auto capture = std::make_shared<Capture>();
  SetOutput(capture);
  EXPECT_TRUE(Flush(std::chrono::hours(1)));
  SetOutput(nullptr);
  EXPECT_TRUE(Flush(std::chrono::hours(1)));
}

}  // namespace
}  // namespace logger
