/*
 * Checks the acknowledgement text, the framing and the composing of stored text with its reply.
 * The time stamp and control id differ on each run, so acknowledgements go through masked before
 * they are compared with fixed strings.
 */
#include "mllp/framing/reply.h"

#include <gtest/gtest.h>

#include <regex>

#include "mllp/framing/reply_compose.h"

namespace mllp {
namespace {

// Exactly twelve fields, the fewest respMsg accepts; the two literals join at "||", which leaves
// MSH-8 empty.
const std::string kMsh =
    "MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501|"
    "|ADT^A01^ADT_A01|1234|P|2.5";

// The ACK with its time stamp and control id replaced by fixed marks.
std::string masked(const std::string& ack) {
  // The pattern also checks the format: a time that is not twelve digits, or an id that is not
  // eight capitals and digits starting with a letter, stays unmasked and fails the comparison. An
  // empty answer passes through unchanged.
  static const std::regex variable(R"(\|\d{12}\|\|(ACK[^|]*)\|[A-Z][A-Z0-9]{7}\|)");
  return std::regex_replace(ack, variable, "|NOW||$1|CTRLID|");
}

TEST(Reply, SwapsApplicationsAndAnswersTheControlId) {
  EXPECT_EQ(masked(respMsg(kMsh)), "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n");
}

// A type without a second component still gets its separator, "ACK^". The last line has seven
// characters and is refused before its separators are read.
TEST(Reply, Table) {
  struct Case {
    const char* line;
    const char* ack;
  } cases[] = {
      {"MSH|^~\\&|A|B|C|D|T||ADT|9|P|2.3", "MSH|^~\\&|C|B|A|D|NOW||ACK^|CTRLID|P|2.3\nMSA|AA|9\n"},
      {"MSH|^~\\&#|A|B|C|D|T||ORU^R01|9|P|2.5", "MSH|^~\\&#C|B|A|D|NOW||ACK^R01|CTRLID|P|2.5\nMSA|AA|9\n"},
      {"MSH|^~\\&|A|B|C|D|T||ADT^A01|9|P", ""},
      {"MSH|^~\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(masked(respMsg(c.line)), c.ack);
  }
}

TEST(Reply, FramingAndTime) {
  // The expected literal is split because "\x0bA" would read the A as a further hex digit.
  EXPECT_EQ(toMllpReply("\x0b", "\x1c\r", "A"),
            "\x0b"
            "A\x1c\r");
  EXPECT_TRUE(std::regex_match(msgNow(), std::regex(R"(20\d{10})")));
}

TEST(Compose, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string replyStart;
    std::string replyEnd;
    std::string msg;
    std::string reply;
  } cases[] = {
      {"carriage returns alone keep one line; the ACK comes from MSH only", kMsh + "\rPID|1\r", "\x0b", "\x1c\r",
       kMsh + "\rPID|1\n",
       "\x0b"
       "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n\x1c\r"},
      {"line feeds, CR LF and an empty line that ends the message", kMsh + "\r\nPID|1\nPV1|2\r\n\r\nZZZ|dropped\n",
       "\x0b", "\x1c\r", kMsh + "\nPID|1\nPV1|2\n",
       "\x0b"
       "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n\x1c\r"},
      {"envelope bytes before MSH are trimmed", "\x0b\x0c" + kMsh, "\x0b\x0c", "", kMsh + "\n",
       "\x0b\x0c"
       "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n"},
      {"eleven fields: stored, empty frame", "MSH|^~\\&|A|B|C|D|T||ADT|9|P\r", "\x0b", "\x1c\r",
       "MSH|^~\\&|A|B|C|D|T||ADT|9|P\n", "\x0b\x1c\r"},
      {"fields after MSH-12 are not taken apart", kMsh + "|X|Y|Z\nPID|1", "\x0b", "\x1c\r",
       kMsh + "|X|Y|Z\nPID|1\n",
       "\x0b"
       "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n\x1c\r"},
      {"a last line without its line feed, carriage return kept inside", kMsh + "\r\nPID|1\rPV1|2", "\x0b", "",
       kMsh + "\nPID|1\rPV1|2\n",
       "\x0b"
       "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n"},
      {"not MSH", "PID|1\rMSH|x", "\x0b", "\x1c\r", "", ""},
      {"no line at all", "", "\x0b", "\x1c\r", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is passed by value, so the in-place rewriting works on a copy and the case stays
    // intact.
    Composed out = composeMessage(c.text, c.replyStart, c.replyEnd, false);
    EXPECT_EQ(out.msg, c.msg);
    // Only the matched stretch is replaced, so the envelope bytes around the acknowledgement are
    // compared too.
    EXPECT_EQ(masked(out.reply), c.reply);
  }
}

}  // namespace
}  // namespace mllp
