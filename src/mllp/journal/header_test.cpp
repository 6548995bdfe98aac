/*
 * Checks ReadHeader against a table of small messages, then against two oversized fields. A row
 * holds a message and the Header it must give, compared member by member so that a failure shows
 * which field went wrong. The rows cover unusual separators, both line ends, messages that stop
 * early and messages without a usable MSH segment.
 */
#include <gtest/gtest.h>

#include <string>

#include "mllp/journal/journal.h"

namespace mllp::journal {
namespace {

TEST(JournalHeader, ReadsTheFieldsWithTheDeclaredSeparators) {
  struct Case {
    const char* what;
    std::string message;
    // Values follow the member order of Header, not of the message: control id (MSH-10) and type
    // (MSH-9) come first.
    Header want;
  } cases[] = {
      {"plain, PID after",
       "MSH|^~\\&|LAB|NORTH|RELAY|CENTRAL|20261218091403||ADT^A01|MSG00042|P|2.5\rPID|1||123^^^H||DOE^JANE\r",
       {"MSG00042", "ADT^A01", "LAB", "NORTH", "RELAY", "CENTRAL"}},
      {"other separators, components kept as sent",
       "MSH#*~\\&#APP*1#FAC#R#RF#x##ORU*R01*ORU_R01#C7#P\r",
       {"C7", "ORU*R01*ORU_R01", "APP*1", "FAC", "R", "RF"}},
      {"line feeds end segments too", "MSH|^~\\&|A|B|C|D|||ACK|id1\nPID|1\n", {"id1", "ACK", "A", "B", "C", "D"}},
      {"MSH after another segment", "FHS|^~\\&\rMSH|^~\\&|A||||||T|9\r", {"9", "T", "A", "", "", ""}},
      {"stops short of MSH-10", "MSH|^~\\&|A|B", {"", "", "A", "B", "", ""}},
      {"empty fields", "MSH|^~\\&|||||||||\r", {}},
      {"only MSH and its separator", "MSH|", {}},
      {"too short for a separator", "MSH", {}},
      {"no MSH segment", "PID|1||123\rOBX|1\r", {}},
      {"empty message", "", {}},
      {"separator is a line end", "MSH\r|A|B|C|D|E|F|G|H|I\r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Header got = ReadHeader(c.message);
    EXPECT_EQ(got.controlId, c.want.controlId);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.sendingApp, c.want.sendingApp);
    EXPECT_EQ(got.sendingFacility, c.want.sendingFacility);
    EXPECT_EQ(got.receivingApp, c.want.receivingApp);
    EXPECT_EQ(got.receivingFacility, c.want.receivingFacility);
  }
}

// A peer that sends a megabyte of control id gets no megabyte into every journal line.
TEST(JournalHeader, AFieldIsKeptToItsBound) {
  const std::string huge(1 << 20, 'x');
  // Seven separators after MSH-3 lead to MSH-10, so the first and the last field that Header keeps
  // are both 1,048,576 bytes long.
  Header got = ReadHeader("MSH|^~\\&|" + huge + "|||||||" + huge + "\r");
  EXPECT_EQ(got.sendingApp, huge.substr(0, 256));
  EXPECT_EQ(got.controlId, huge.substr(0, 256));
}

}  // namespace
}  // namespace mllp::journal
