/*
 * Checks message framing and the read buffer on bytes held in memory, without a socket. The framer
 * tests feed one message in chunks and compare the status, the bytes consumed, the text and the
 * envelope rules afterwards, including rules learned from the input. The buffer test joins both
 * classes the way a receive loop would: frame what is pending, consume what the framer used, then
 * start a new framer for the next message.
 */
#include "mllp/framing/framer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mllp {
namespace {

const std::string kVT = "\x0b";
// The first byte ends the text. The second is also the byte that learning insists on right after
// it.
const std::string kEnd = "\x1c\r";

struct Fed {
  FrameStatus status;
  std::size_t consumed;  // over all chunks
};

// Feeds the chunks in turn, as a connection's reads would deliver them.
Fed feedChunks(Framer& framer, const std::vector<std::string>& chunks) {
  // With no chunks the result stays at kNeedMore and 0.
  Fed total{FrameStatus::kNeedMore, 0};
  for (const std::string& chunk : chunks) {
    FrameResult r = framer.Feed(chunk);
    total.consumed += r.consumed;
    total.status = r.status;
    // A finished or refused framer takes no more bytes, so later chunks are left unfed, as they
    // would belong to the next message.
    if (r.status != FrameStatus::kNeedMore) {
      break;
    }
  }
  return total;
}

TEST(Framer, Table) {
  struct Case {
    const char* name;
    FrameRules rules;
    std::vector<std::string> chunks;
    FrameStatus status;
    // Envelope bytes count too: a start byte, five of text and two end bytes make 8. A refused
    // byte is also counted, so garbage at the front gives 1.
    std::size_t consumed;
    // Checked for every status: text taken before a refusal or an unfinished end can still be
    // fetched.
    std::string text;
    // Differs from the rules passed in only when learning meets a byte after the 13, here a start
    // byte, which is appended as the third end byte.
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
    EXPECT_EQ(framer.TakeText(), c.text);
    EXPECT_EQ(framer.rules().endBytes, c.endBytesAfter);
  }
}

// The learned start byte belongs to the envelope, so the M is missing from the text.
TEST(Framer, FirstByteBecomesTheStartByteWhenUnknown) {
  Framer framer({"", kEnd, true});
  FrameResult r = framer.Feed("MSH|x" + kEnd);
  EXPECT_EQ(r.status, FrameStatus::kMessage);
  EXPECT_TRUE(framer.learnedStart());
  EXPECT_EQ(framer.rules().startBytes, "M");
  EXPECT_EQ(framer.TakeText(), "SH|x");
}

TEST(Framer, LearningAQuietTrailerCompletes) {
  Framer framer({kVT, kEnd, false});
  EXPECT_TRUE(framer.learning());
  EXPECT_EQ(framer.Feed(kVT + "MSH\x1c").status, FrameStatus::kNeedMore);
  EXPECT_TRUE(framer.InTrailer());
  // While learning, a 13 alone does not finish the message, because a third end byte may still
  // follow.
  EXPECT_EQ(framer.Feed("\r").status, FrameStatus::kNeedMore);
  framer.CompleteTrailer();
  // An empty feed parses nothing and only reports the state that CompleteTrailer set.
  EXPECT_EQ(framer.Feed("").status, FrameStatus::kMessage);
  EXPECT_FALSE(framer.learnedEnd());
  EXPECT_EQ(framer.TakeText(), "MSH");
}

// The text bound counts text bytes only: at the bound the message is whole, one over is refused as
// soon as the byte arrives, in whatever chunks.
TEST(Framer, TextBound) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    FrameStatus status;
    std::size_t consumed;
    // Counts on past the bound to the end of the text in that chunk: with a bound of 5, a chunk of
    // 100 gives 100, yet only 1 + 5 + 1 = 7 bytes are consumed.
    std::size_t size;
  } cases[] = {
      {"at the bound", {kVT + "MSH|a" + kEnd}, FrameStatus::kMessage, 8, 5},
      {"one over", {kVT + "MSH|ab" + kEnd}, FrameStatus::kTooLarge, 7, 6},
      {"one over, byte by byte", {kVT, "M", "S", "H", "|", "a", "b", "c"}, FrameStatus::kTooLarge, 7, 6},
      {"far over in one chunk", {kVT + std::string(100, 'x')}, FrameStatus::kTooLarge, 7, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRules rules{kVT, kEnd, true};
    rules.maxTextBytes = 5;
    Framer framer(rules);
    Fed fed = feedChunks(framer, c.chunks);
    EXPECT_EQ(fed.status, c.status);
    EXPECT_EQ(fed.consumed, c.consumed);
    EXPECT_EQ(framer.textSize(), c.size);
  }
}

// A text of several pieces comes back whole, in order, with room for one more byte.
TEST(Framer, LongTextTakenWhole) {
  std::string body;
  // Pieces hold at most 1 << 20 bytes, so a text of just over three times that needs four.
  for (int i = 0; body.size() < (3u << 20); ++i) {
    body += "OBX|" + std::to_string(i) + "|";
  }
  // The start byte inside the text must come back as ordinary text.
  const std::string input = kVT + body + kVT + "x";
  // Many reads, and one read that hands over the whole text at once.
  for (std::size_t chunk : {std::size_t{70000}, input.size()}) {
    Framer framer({kVT, kEnd, true});
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      ASSERT_EQ(framer.Feed(std::string_view(input).substr(at, chunk)).status, FrameStatus::kNeedMore);
    }
    // The end bytes are fed apart, so every feed before them must ask for more, whatever the chunk
    // size.
    ASSERT_EQ(framer.Feed(kEnd).status, FrameStatus::kMessage);
    std::string text = framer.TakeText();
    EXPECT_EQ(text, body + kVT + "x") << chunk;
    EXPECT_GT(text.capacity(), text.size()) << chunk;
  }
}

// Many messages in one buffer are framed one after the other from an offset; whatever follows the
// last stays pending.
TEST(ReadBuffer, ConsumesFromAnOffset) {
  std::string frames;
  for (int i = 0; i < 40000; ++i) {
    frames += kVT + std::to_string(i % 10) + kEnd;
  }
  frames += kVT + "tail";
  ReadBuffer buf;
  // Asks for 100 bytes more than are written, so Commit has to cut off the unused room.
  std::memcpy(buf.Prepare(frames.size() + 100), frames.data(), frames.size());
  buf.Commit(frames.size());
  // Each frame is 4 bytes, 160005 with the tail, so the consumed front is first dropped at 80004,
  // partway through the loop.
  for (int i = 0; i < 40000; ++i) {
    Framer framer({kVT, kEnd, true});
    FrameResult r = framer.Feed(buf.Pending());
    ASSERT_EQ(r.status, FrameStatus::kMessage) << i;
    buf.Consume(r.consumed);
    // The framer holds its own copy of the text, so taking it after Consume is fine even when the
    // buffer has moved its bytes.
    ASSERT_EQ(framer.TakeText(), std::to_string(i % 10));
  }
  EXPECT_EQ(buf.Pending(), kVT + "tail");
  buf.Consume(5);
  EXPECT_TRUE(buf.Empty());
}

}  // namespace
}  // namespace mllp
