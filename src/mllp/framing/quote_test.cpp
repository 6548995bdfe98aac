/*
 * Runs the same inputs through both quoting forms and compares the exact text, covering printable
 * and control bytes, a cut at the limit and a full length given separately.
 */
#include "mllp/framing/quote.h"

#include <gtest/gtest.h>

namespace mllp {
namespace {

TEST(Quote, ByteList) { EXPECT_EQ(byteList(std::string("\x0bM\x1c", 3)), "[11 77 28]"); }

TEST(Quote, ShortPrefixEscapedWithTheFullLength) {
  const std::string longText = "MSH|" + std::string(300, 'x');
  // "MSH|" and 196 of the 300 x characters (decimal 120) fill the 200 bytes shown; the table adds
  // the closing bracket.
  std::string longList = "[77 83 72 124";
  for (int i = 0; i < 196; ++i) {
    longList += " 120";
  }
  struct Case {
    std::string bytes;
    std::size_t total;
    std::string text;
    std::string list;
  } cases[] = {
      {"MSH|^~\\&|A", 0, "MSH|^~\\&|A", "[77 83 72 124 94 126 92 38 124 65]"},
      {std::string("\x0b\x00\xff\r", 4), 0, "\\x0B\\x00\\xFF\\x0D", "[11 0 255 13]"},
      {longText, 0, longText.substr(0, 200) + " ... (first 200 of 304 bytes)", longList + "] ... (first 200 of 304 bytes)"},
      {"head", 1000, "head ... (first 4 of 1000 bytes)", "[104 101 97 100] ... (first 4 of 1000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoteBytes(c.bytes, c.total), c.text);
    EXPECT_EQ(quotedByteList(c.bytes, c.total), c.list);
  }
}

}  // namespace
}  // namespace mllp
