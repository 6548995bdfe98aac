/*
 * Checks the framer by feeding it raw bytes without a socket and comparing the status, the bytes
 * consumed, the text and the envelope left afterwards. A table covers split input, refusals and
 * trailing bytes; separate tests cover a learned start byte, a trailer cut short and the example
 * bytes. Each case needs a fresh Framer, since one holds a single message's state.
 */
#include "mllp/incoming/framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mllp {
namespace {

const std::string kVT = "\x0b";
const std::string kEnd = "\x1c\r";

struct Fed {
  FrameStatus status;
  std::size_t consumed;  // over all chunks
};

// Feeds the chunks in turn, as a connection's reads would deliver them.
Fed feedChunks(Framer& framer, const std::vector<std::string>& chunks) {
  Fed total{FrameStatus::kNeedMore, 0};
  for (const std::string& chunk : chunks) {
    FrameResult r = framer.Feed(chunk);
    // Each call counts only its own chunk, so the counts are summed: chunks of 5 and 3 bytes of an
    // unfinished message give 8.
    total.consumed += r.consumed;
    total.status = r.status;
    // A finished or refused framer takes no more bytes, so later chunks could not change the
    // outcome.
    if (r.status != FrameStatus::kNeedMore) {
      break;
    }
  }
  return total;
}

// Of two four-byte frames in one chunk only 4 bytes are consumed, and "xyz" is refused after 1.
// Literals are split between \x0c and A because the hex escape would otherwise take the A as
// another digit.
TEST(Framer, Table) {
  struct Case {
    const char* name;
    FrameRules rules;
    std::vector<std::string> chunks;
    FrameStatus status;
    std::size_t consumed;
    std::string text;
    std::string endBytesAfter;
  } cases[] = {
      {"whole frame", {kVT, kEnd, true}, {kVT + "MSH|a" + kEnd}, FrameStatus::kMessage, 8, "MSH|a", kEnd},
      {"byte by byte", {kVT, kEnd, true}, {kVT, "M", "S", "H", "\x1c", "\r"}, FrameStatus::kMessage, 6, "MSH", kEnd},
      {"stops at the end of the first of two",
       {kVT, kEnd, true},
       {kVT + "A" + kEnd + kVT + "B" + kEnd},
       FrameStatus::kMessage,
       4,
       "A",
       kEnd},
      {"garbage before the start byte", {kVT, kEnd, true}, {"xyz" + kVT}, FrameStatus::kRefused, 1, "", kEnd},
      {"end byte split from its trailer",
       {kVT, kEnd, true},
       {kVT + "A\x1c", "\r"},
       FrameStatus::kMessage,
       4,
       "A",
       kEnd},
      {"one end byte only", {kVT, "\x1c", true}, {kVT + "A\x1c\r"}, FrameStatus::kMessage, 3, "A", "\x1c"},
      {"trailer bytes are not compared", {kVT, kEnd, true}, {kVT + "A\x1cZ"}, FrameStatus::kMessage, 4, "A", kEnd},
      {"second start byte is text",
       {"\x0b\x0c", kEnd, true},
       {"\x0b\x0c"
        "A" +
        kEnd},
       FrameStatus::kMessage,
       5,
       "\x0c"
       "A",
       kEnd},
      {"learns a third end byte",
       {kVT, kEnd, false},
       {kVT + "A" + kEnd + kVT},
       FrameStatus::kMessage,
       5,
       "A",
       kEnd + kVT},
      {"learning refuses a second end byte other than 13",
       {kVT, kEnd, false},
       {kVT + "A\x1cX"},
       FrameStatus::kRefused,
       4,
       "A",
       kEnd},
      {"waits inside the message",
       {kVT, kEnd, true},
       {kVT + "MSH|", "a|b"},
       FrameStatus::kNeedMore,
       8,
       "MSH|a|b",
       kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framer framer(c.rules);
    Fed fed = feedChunks(framer, c.chunks);
    EXPECT_EQ(fed.status, c.status);
    EXPECT_EQ(fed.consumed, c.consumed);
    EXPECT_EQ(framer.text(), c.text);
    // Differs from the rules passed in only where a third end byte is learned; a refusal adds
    // nothing.
    EXPECT_EQ(framer.rules().endBytes, c.endBytesAfter);
  }
}

TEST(Framer, FirstByteBecomesTheStartByteWhenUnknown) {
  Framer framer({"", kEnd, true});
  FrameResult r = framer.Feed("MSH|x" + kEnd);
  EXPECT_EQ(r.status, FrameStatus::kMessage);
  EXPECT_TRUE(framer.learnedStart());
  // The M is used up as the start byte, so the text begins at the S.
  EXPECT_EQ(framer.rules().startBytes, "M");
  EXPECT_EQ(framer.text(), "SH|x");
}

TEST(Framer, LearningKeepsTheBytesAsTheyArrivedAndAQuietTrailerCompletes) {
  Framer framer({kVT, kEnd, false});
  EXPECT_EQ(framer.Feed(kVT + "MSH\x1c").status, FrameStatus::kNeedMore);
  EXPECT_TRUE(framer.InTrailer());
  // The 13 passes the check but does not finish the message: learning waits for one more byte.
  EXPECT_EQ(framer.Feed("\r").status, FrameStatus::kNeedMore);
  framer.CompleteTrailer();
  EXPECT_EQ(framer.Feed("").status, FrameStatus::kMessage);
  // No byte followed the 13, so the end bytes did not grow.
  EXPECT_FALSE(framer.learnedEnd());
  // The 13 is absent because the example stops at the first end byte.
  EXPECT_EQ(framer.exampleBytes(), kVT + "MSH\x1c");
}

TEST(Framer, KnownEnvelopeCollectsNoExample) {
  Framer framer({kVT, kEnd, true});
  framer.Feed(kVT + "MSH" + kEnd);
  // With known end bytes, neither the start byte nor the text is copied to the example.
  EXPECT_TRUE(framer.exampleBytes().empty());
}

}  // namespace
}  // namespace mllp
