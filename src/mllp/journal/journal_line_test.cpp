/*
 * Pins down the journal's line format and file names. Events go through EncodeLine and DecodeLine
 * and back, one stored line is compared byte for byte, and text from outside is shown to stay
 * within its JSON string. The remaining tests feed DecodeLine and DayOfFileName input they must
 * refuse, next to names they must accept.
 */
#include "mllp/journal/journal_line.h"

#include <gtest/gtest.h>

#include <string>

namespace mllp::journal {
namespace {

using namespace std::chrono;

// Seven milliseconds, so that a lost zero in ".007Z" would show.
const Time kAt = sys_days(year(2026) / December / 18) + hours(9) + minutes(14) + seconds(3) + milliseconds(7);

TEST(JournalLine, EachEventReadsBackAsWritten) {
  const Event events[] = {
      Stored{"port2575", "10.1.2.3:50123", "batch000000007/msg000000042", 1234,
             {"MSG00042", "ADT^A01", "LAB", "NORTH", "RELAY", "CENTRAL"}},
      Delivered{"port2575", "batch000000007/msg000000042", "MSG00042", 850},
      Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: documentError \"bad\"", 3},
      Held{"port2575", "batch000000007/msg000000042", "MSG00042"},
      Released{"port2575", "batch000000007/msg000000042", ""},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(EventName(e));
    const std::string line = EncodeLine(kAt, e);
    auto [back, err] = DecodeLine(line);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back.time, "2026-12-18T09:14:03.007Z");
    EXPECT_EQ(back.event.index(), e.index());
    // The event types define no equality, so encoding the decoded event again stands in for
    // comparing all members.
    EXPECT_EQ(EncodeLine(kAt, back.event), line);
  }
}

// The round trip would still pass if writer and reader changed together; the literal text catches
// a renamed or moved member, which older files and the raw search would not survive.
TEST(JournalLine, AStoredLineInFull) {
  EXPECT_EQ(EncodeLine(kAt, Stored{"port2575", "10.1.2.3:50123", "batch000000007/msg000000042", 1234,
                                   {"MSG00042", "ADT^A01", "LAB", "NORTH", "RELAY", "CENTRAL"}}),
            "{\"event\":\"stored\",\"time\":\"2026-12-18T09:14:03.007Z\",\"port\":\"port2575\","
            "\"file\":\"batch000000007/msg000000042\",\"peer\":\"10.1.2.3:50123\",\"bytes\":1234,"
            "\"controlId\":\"MSG00042\",\"type\":\"ADT^A01\",\"sendingApp\":\"LAB\",\"sendingFacility\":\"NORTH\","
            "\"receivingApp\":\"RELAY\",\"receivingFacility\":\"CENTRAL\"}\n");
}

// A control id is whatever a peer sent: no byte of it may end the line or break its JSON.
TEST(JournalLine, OutsideTextStaysInsideItsString) {
  const std::string hostile = "a\"b\\c\nd\re\x01\xff}{";
  const std::string line = EncodeLine(kAt, Held{"port1", "batch000000001/msg000000001", hostile});
  // The first line feed found is the last byte, so the one inside the control id was escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  auto [back, err] = DecodeLine(line);
  ASSERT_FALSE(err) << err.Text();
  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD; the other
  // characters return unchanged.
  EXPECT_EQ(std::get<Held>(back.event).controlId, "a\"b\\c\nd\re\x01\xEF\xBF\xBD}{");
}

TEST(JournalLine, WhatIsNoLine) {
  // In turn: empty text, broken JSON, an array, no time, an unknown event, and a number where
  // controlId must be a string.
  for (const char* text : {"", "{", "[]", "{\"event\":\"stored\"}", "{\"event\":\"lost\",\"time\":\"x\"}",
                           "{\"event\":\"held\",\"time\":\"x\",\"port\":\"p\",\"file\":\"f\",\"controlId\":7}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeLine(text).second);
  }
}

TEST(JournalLine, DayFileNames) {
  EXPECT_EQ(DayFileName(kAt), "journal-2026-12-18.jsonl");
  // One millisecond before midnight UTC still belongs to the old year's last file.
  EXPECT_EQ(DayFileName(sys_days(year(2027) / January / 1) - milliseconds(1)), "journal-2026-12-31.jsonl");
  struct Case {
    const char* name;
    std::optional<sys_days> day;
  } cases[] = {
      {"journal-2026-12-18.jsonl", sys_days(year(2026) / December / 18)},
      {"journal-2024-02-29.jsonl", sys_days(year(2024) / February / 29)},
      {"journal-2026-02-29.jsonl", std::nullopt},
      {"journal-2026-13-01.jsonl", std::nullopt},
      {"journal-2026-1-18.jsonl", std::nullopt},
      {"journal-2026-12-18.jsonl.tmp", std::nullopt},
      {"journal-2026-12-18x.jsonl", std::nullopt},
      {"journal-+026-12-18.jsonl", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayOfFileName(c.name), c.day) << c.name;
  }
}

}  // namespace
}  // namespace mllp::journal
