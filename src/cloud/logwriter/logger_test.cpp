#include "cloud/logwriter/logger.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace logger
