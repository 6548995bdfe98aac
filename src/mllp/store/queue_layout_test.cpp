/*
 * Checks that names are made and parsed consistently and that listings and number searches pick
 * out the right entries. The name tests are tables run row by row through the functions, with no
 * disk involved. The listing tests build small trees in a temporary directory and read them
 * through platform::RealDisk, so they also cover real directory errors.
 */
#include "mllp/store/queue_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// Creates missing parents first, because an ofstream does not make directories and would fail
// without a word.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "x";
}

// The ten-digit number shows that nine digits is a minimum width: nothing is cut off.
TEST(QueueLayout, NamesMade) {
  struct Case {
    std::string made;
    const char* want;
  } cases[] = {
      {makeDirName(1), "batch000000001"},
      {makeMsgName(1000), "msg000001000"},
      {makeMsgName(1234567890), "msg1234567890"},
      {makeTempMsgName(7), "tmpmsg000000007"},
      {FilesDir(fs::path("root") / "port1").filename().string(), "files"},
      {makePortDirName(kDefaultPort), "port5932"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.made, c.want);
  }
}

// Each name the writer makes is parsed back to its number, and each kind of name is told apart:
// the writer and the scanner read the queue through these same answers.
TEST(QueueLayout, NamesParsed) {
  // Separates a batch name without a number from one numbered 0 or below: "batch-2" gives -2,
  // "batch_old" gives nothing. Message numbers have no such marker, so "msg000000001.tmp" is a
  // message name whose number is 0.
  constexpr std::optional<int64_t> kNone = std::nullopt;
  struct Case {
    std::string name;
    std::optional<int64_t> batch;
    bool msg;
    int64_t msgNumber;
    bool port;
  } cases[] = {
      {makeDirName(42), 42, false, 0, false},
      {"Batch000000003", 3, false, 0, false},
      {"batch+7", 7, false, 0, false},
      {"batch-2", -2, false, 0, false},
      {"batch+-2", kNone, false, 0, false},
      {"batch_old", kNone, false, 0, false},
      {"batch", kNone, false, 0, false},
      {"batch0x10", kNone, false, 0, false},
      {"batch99999999999999999999", kNone, false, 0, false},
      {makeMsgName(1000), kNone, true, 1000, false},
      {"MSG000000012", kNone, true, 12, false},
      {"msg000000010", kNone, true, 10, false},  // decimal despite the leading zeros
      {"msg000000001.tmp", kNone, true, 0, false},
      {makeTempMsgName(5), kNone, false, 0, false},
      {"notes.txt", kNone, false, 0, false},
      {"port2575", kNone, false, 0, true},
      {"Portal", kNone, false, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BatchNumberFromName(c.name), c.batch) << c.name;
    EXPECT_EQ(IsMsgName(c.name), c.msg) << c.name;
    EXPECT_EQ(MsgNumberFromName(c.name), c.msgNumber) << c.name;
    EXPECT_EQ(IsPortName(c.name), c.port) << c.name;
  }
  // Covers a mixed-case prefix, a trailing separator with a hexadecimal number, and a name that
  // has "port" only in the middle.
  EXPECT_EQ(PortFromName(fs::path("root") / "Port2575"), 2575);
  EXPECT_EQ(PortFromName(fs::path("root") / "port0x10" / ""), 16);
  EXPECT_EQ(PortFromName(fs::path("root") / "myport1"), 0);
}

// In byte order 'M' (0x4D) comes before 'b' (0x62) and 'm' (0x6D), so number 3 is listed ahead of
// number 2 here. Number order holds only among names whose prefixes have the same letter case.
TEST(QueueLayout, ListingsAreSortedByteByByteAndTellDirectoriesApart) {
  testing_support::TempDir dir;
  touch(dir.path() / "msg000000002");
  touch(dir.path() / "MSG000000003");
  fs::create_directories(dir.path() / "batch000000001");
  auto [entries, err] = ListSorted(platform::RealDisk(), dir.path());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "MSG000000003");
  EXPECT_EQ(entries[1].name, "batch000000001");
  EXPECT_TRUE(entries[1].isDir && IsBatchDir(entries[1]) && !IsMsgFile(entries[1]));
  EXPECT_EQ(entries[2].path, dir.path() / "msg000000002");
  EXPECT_TRUE(IsMsgFile(entries[2]));
  EXPECT_EQ(ListSorted(platform::RealDisk(), dir.path() / "absent").second.Text().rfind("open ", 0), 0u);
}

TEST(QueueLayout, LastNumbersIgnoreOtherNamesAndKinds) {
  testing_support::TempDir dir;
  // Neither files nor held exists yet: the search creates files, and the missing held directory is
  // not an error.
  auto [none, noneErr] = lastDirNum(platform::RealDisk(), dir.path());
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none, 1);
  EXPECT_TRUE(fs::is_directory(dir.path() / "files"));

  fs::create_directories(dir.path() / "files" / "Batch000000007");
  fs::create_directories(dir.path() / "files" / "batch_old");
  touch(dir.path() / "files" / "batch000000009");  // a file, not a batch
  EXPECT_EQ(lastDirNum(platform::RealDisk(), dir.path()).first, 7);

  // Still empty, so the message search starts from 0, where the batch search starts from 1.
  fs::path batch = dir.path() / "files" / "Batch000000007";
  EXPECT_EQ(lastFileNum(platform::RealDisk(), batch).first, 0);
  // Only 12 counts: 13 has the temporary name of an unfinished write, and 14 is a directory.
  touch(batch / "msg000000012");
  touch(batch / "tmpmsg000000013");
  fs::create_directories(batch / "msg000000014");
  EXPECT_EQ(lastFileNum(platform::RealDisk(), batch).first, 12);
  EXPECT_TRUE(lastFileNum(platform::RealDisk(), dir.path() / "absent").second);
}

// The prefix picks the base: "02575" is octal, 2*512 + 5*64 + 7*8 + 5 = 1405, and "0x1F91" is
// 8081. "08" gives 0 because 8 is no octal digit. Twenty nines clamp to the limit, but the same
// digits followed by 'x' give 0, since characters are checked before any value is added up.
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
