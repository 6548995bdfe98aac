#include "mllp/journal/journal_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <string>

#include "mllp/journal/journal_line.h"
#include "platform/testing/fake_disks.h"
#include "testing/log_capture.h"

namespace mllp::journal {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const fs::path kDir = "/relay/journal";
const sys_days kToday = sys_days(year(2026) / December / 18);

// A clock the test moves; the writer reads it on its own thread.
struct TestClock {
  std::atomic<int64_t> ms{duration_cast<milliseconds>(kToday.time_since_epoch()).count() + 9 * 3600 * 1000};
  std::function<system_clock::time_point()> Now() {
    return [this] { return system_clock::time_point(milliseconds(ms.load())); };
  }
};

WriterOptions optionsWith(TestClock& clock, int keepDays = 30) {
  WriterOptions o;
  o.flushPeriod = hours(1);  // only Flush and the end write, so the test decides when
  o.keepDays = keepDays;
  o.now = clock.Now();
  return o;
}

std::string fileOf(platform::testing::PowerLossDisk& disk, sys_days day) {
  auto files = disk.Files();
  auto it = files.find(kDir / DayFileName(day));
  return it == files.end() ? "" : it->second;
}

TEST(JournalWriter, AStoredLineHoldsTheHeaderFieldsAndNothingOfThePatient) {
  const std::string message =
      "MSH|^~\\&|LAB|NORTH|RELAY|CENTRAL|20261218091403||ADT^A01|MSG00042|P|2.5\r"
      "PID|1||7734021^^^HOSP^MR||GRUBER^HEIDEMARIE^Q||19700101|F|||Lindenweg 4^^Graz\r"
      "OBX|1|TX|||potassium 4.1\r";
  platform::testing::PowerLossDisk disk;
  TestClock clock;
  {
    JournalWriter writer(disk, kDir, optionsWith(clock));
    writer.Record(Stored{"port2575", "10.1.2.3:50123", "batch000000007/msg000000042",
                         static_cast<int64_t>(message.size()), ReadHeader(message)});
  }
  const std::string written = fileOf(disk, kToday);
  auto [line, err] = DecodeLine(written);
  ASSERT_FALSE(err) << written;
  EXPECT_EQ(line.time, "2026-12-18T09:00:00.000Z");
  const auto& stored = std::get<Stored>(line.event);
  EXPECT_EQ(stored.port, "port2575");
  EXPECT_EQ(stored.peer, "10.1.2.3:50123");
  EXPECT_EQ(stored.file, "batch000000007/msg000000042");
  EXPECT_EQ(stored.bytes, static_cast<int64_t>(message.size()));
  EXPECT_EQ(stored.header.controlId, "MSG00042");
  EXPECT_EQ(stored.header.type, "ADT^A01");
  EXPECT_EQ(stored.header.sendingApp, "LAB");
  EXPECT_EQ(stored.header.receivingFacility, "CENTRAL");
  for (const char* patient : {"7734021", "GRUBER", "HEIDEMARIE", "19700101", "Lindenweg", "Graz", "potassium"}) {
    EXPECT_EQ(written.find(patient), std::string::npos) << patient;
  }
}

TEST(JournalWriter, LinesAreAppendedInOrderIntoTheFileOfTheirDay) {
  platform::testing::PowerLossDisk disk;
  TestClock clock;
  JournalWriter writer(disk, kDir, optionsWith(clock));
  writer.Record(Held{"port1", "batch000000001/msg000000001", "a"});
  writer.Flush();
  writer.Record(Released{"port1", "batch000000001/msg000000001", "b"});
  clock.ms += 24 * 3600 * 1000;
  writer.Record(Delivered{"port1", "batch000000001/msg000000001", "c", 5});
  writer.Flush();
  EXPECT_EQ(fileOf(disk, kToday), EncodeLine(system_clock::time_point(kToday + hours(9)), Held{"port1", "batch000000001/msg000000001", "a"}) +
                                      EncodeLine(system_clock::time_point(kToday + hours(9)),
                                                 Released{"port1", "batch000000001/msg000000001", "b"}));
  EXPECT_EQ(fileOf(disk, kToday + days(1)),
            EncodeLine(system_clock::time_point(kToday + days(1) + hours(9)), Delivered{"port1", "batch000000001/msg000000001", "c", 5}));
}

// What a stop asks for: the lines waiting are written at once, long before the period, and the
// caller hears of it when they are in the file, without waiting itself.
TEST(JournalWriter, AFlushWritesWhatWaitsBeforeThePeriodAndThenSaysSo) {
  platform::testing::PowerLossDisk disk;
  TestClock clock;
  JournalWriter writer(disk, kDir, optionsWith(clock));
  writer.Record(Held{"port1", "batch000000001/msg000000001", "a"});
  writer.Record(Released{"port1", "batch000000001/msg000000001", "a"});
  std::promise<std::string> inTheFile;
  std::future<std::string> seen = inTheFile.get_future();
  // Read on the writer's task, which alone touches the disk, when the flush says it is done.
  writer.Flush([&] { inTheFile.set_value(fileOf(disk, kToday)); });
  ASSERT_EQ(seen.wait_for(seconds(10)), std::future_status::ready);
  const system_clock::time_point at(kToday + hours(9));
  EXPECT_EQ(seen.get(), EncodeLine(at, Held{"port1", "batch000000001/msg000000001", "a"}) +
                            EncodeLine(at, Released{"port1", "batch000000001/msg000000001", "a"}));
}

// The newest keepDays days stay, today's included, at the start and again when the day changes;
// files of other names are not the journal's to remove.
TEST(JournalWriter, FilesPastTheKeptDaysAreRemoved) {
  platform::testing::PowerLossDisk disk;
  ASSERT_FALSE(platform::MakeDirectories(disk, kDir));
  for (int back = 0; back <= 5; ++back) {
    ASSERT_FALSE(disk.WriteNewFile(kDir / DayFileName(kToday - days(back)), "x\n", platform::FileAccess::kShared));
  }
  ASSERT_FALSE(disk.WriteNewFile(kDir / "notes.txt", "mine", platform::FileAccess::kShared));
  auto daysLeft = [&] {
    std::vector<int> left;
    for (int back = -1; back <= 5; ++back) {
      if (disk.Files().count(kDir / DayFileName(kToday - days(back)))) {
        left.push_back(back);
      }
    }
    return left;
  };
  TestClock clock;
  JournalWriter writer(disk, kDir, optionsWith(clock, 3));
  writer.Flush();
  EXPECT_EQ(daysLeft(), (std::vector<int>{0, 1, 2}));
  clock.ms += 24 * 3600 * 1000;
  writer.Record(Held{"port1", "batch000000001/msg000000001", "a"});
  writer.Flush();
  EXPECT_EQ(daysLeft(), (std::vector<int>{-1, 0, 1}));
  EXPECT_EQ(disk.Files().count(kDir / "notes.txt"), 1u);
}

// Recording goes on whatever the disk does; the log hears of the failure once, and once of the
// recovery, with the count of lines lost between.
TEST(JournalWriter, AnUnwritableJournalIsLoggedOnceAndRecordingGoesOn) {
  testing_support::LogCapture log;
  platform::testing::PowerLossDisk memory;
  platform::testing::FaultyDisk disk(memory);
  std::atomic<bool> broken{true};
  disk.refuse = [&](platform::testing::DiskOp, const fs::path& path) {
    return broken && path.string().starts_with(kDir.string());
  };
  TestClock clock;
  JournalWriter writer(disk, kDir, optionsWith(clock));
  for (int i = 0; i < 3; ++i) {
    writer.Record(Held{"port1", "batch000000001/msg000000001", "lost" + std::to_string(i)});
    writer.Flush();
  }
  EXPECT_EQ(log.With("jrnlw1").size(), 1u);
  EXPECT_TRUE(log.With("jrnlw2").empty());
  broken = false;
  writer.Record(Held{"port1", "batch000000001/msg000000001", "kept"});
  writer.Flush();
  EXPECT_EQ(log.With("jrnlw1").size(), 1u);
  ASSERT_EQ(log.With("jrnlw2").size(), 1u);
  EXPECT_NE(log.With("jrnlw2")[0].find("3 lines were lost"), std::string::npos);
  const std::string written = fileOf(memory, kToday);
  EXPECT_NE(written.find("kept"), std::string::npos);
  EXPECT_EQ(written.find("lost"), std::string::npos);
}

TEST(JournalWriter, AppendNowWritesOneWholeLineToTodaysFile) {
  platform::testing::PowerLossDisk disk;
  ASSERT_FALSE(AppendNow(disk, "/relay", Held{"port1", "batch000000001/msg000000001", "a"}));
  ASSERT_FALSE(AppendNow(disk, "/relay", Released{"port1", "batch000000001/msg000000001", "a"}));
  std::string written;  // whichever day it is, and should midnight fall between the two, both days
  for (const auto& [path, content] : disk.Files()) {
    written += path.parent_path() == kDir ? content : "";
  }
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
  EXPECT_TRUE(std::holds_alternative<Released>(DecodeLine(written.substr(written.find('\n') + 1)).first.event));
}

}  // namespace
}  // namespace mllp::journal
