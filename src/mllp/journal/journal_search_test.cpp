/*
 * Writes two days of journal lines to a fake disk and checks what SearchJournal answers for them.
 * SetUp fills yesterday's and today's files through write(), search() runs a query that has to
 * succeed, and told() flattens the stories into strings so that a whole answer is compared at
 * once. The expected strings follow from the exact events in SetUp, so an event added there
 * changes several tests. The last two tests search the same files in tiny chunks and with failing
 * reads.
 */
#include "mllp/journal/journal_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/testing/fake_disks.h"

namespace mllp::journal {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const fs::path kDir = "/relay/journal";
// A fixed day, so file names and the times written into the lines are the same on every run.
const sys_days kToday = sys_days(year(2026) / December / 18);

// The peer is the third argument here but the second field of Stored; all four are plain strings,
// so a mix-up would still compile.
Stored stored(const char* port, const char* file, const char* peer, const char* controlId) {
  return Stored{port, peer, file, 100, {controlId, "ADT^A01", "LAB", "NORTH", "RELAY", "CENTRAL"}};
}

// Yesterday message A (port2575 batch 7 msg 42, control id MSG00042, from 10.1.2.3) and B were
// stored and A failed twice; today A failed once more and was delivered, and C came from
// 10.1.2.3 too (another connection) and was held. C's control id begins with A's.
class JournalSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::MakeDirectories(disk_, kDir));
    // Nine o'clock plus the few minutes an event adds stays inside the day, so a line's date
    // matches the name of its file.
    const Time yesterday = Time(kToday - days(1) + hours(9));
    const Time today = Time(kToday + hours(9));
    write(yesterday, {{0, stored("port2575", "batch000000007/msg000000042", "10.1.2.3:50123", "MSG00042")},
                      {1, stored("port2575", "batch000000007/msg000000043", "10.9.9.9:4000", "B43")},
                      {2, Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: refused", 1}},
                      {3, Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: refused", 2}}});
    // A's story goes on in this file, with C's lines between its own, so its lines have to be
    // gathered across files and apart from C's.
    write(today, {{0, Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: refused", 3}},
                  {1, stored("port2576", "batch000000001/msg000000001", "10.1.2.3:50124", "MSG000420")},
                  {2, Delivered{"port2575", "batch000000007/msg000000042", "MSG00042", 850}},
                  {3, Held{"port2576", "batch000000001/msg000000001", "MSG000420"}}});
  }

  // Appends the events to the file of `day`, each stamped `day` plus its minute. They are written
  // in the order given, so list them by time.
  void write(Time day, std::vector<std::pair<int, Event>> events) {
    std::string bytes;
    for (const auto& [minute, event] : events) {
      bytes += EncodeLine(day + minutes(minute), event);
    }
    ASSERT_FALSE(disk_.AppendFile(kDir / DayFileName(day), bytes));
  }

  // `days` counts today: 1 searches today's file alone, 2 adds yesterday's.
  Found search(const std::string& text, int64_t days = 30, size_t most = 100) {
    auto [found, err] = SearchJournal(disk_, kDir, text, {days, kToday, most});
    EXPECT_FALSE(err) << err.Text();
    return found;
  }

  platform::testing::PowerLossDisk disk_;
};

// Each story as "port file: event event …".
std::vector<std::string> told(const Found& found) {
  std::vector<std::string> stories;
  for (const Story& s : found.stories) {
    std::string text = s.port + " " + s.file + ":";
    for (const Line& line : s.lines) {
      text += std::string(" ") + EventName(line.event);
    }
    stories.push_back(text);
  }
  return stories;
}

// A name has to match whole: MSG00042 must not bring up C's MSG000420, nor 10.1.2 the address
// 10.1.2.3. LAB and refused do stand in the lines' bytes, but in fields that name no message.
TEST_F(JournalSearch, FindsEachStoryByWhatNamesIt) {
  const std::string a = "port2575 batch000000007/msg000000042: stored failed failed failed delivered";
  const std::string b = "port2575 batch000000007/msg000000043: stored";
  const std::string c = "port2576 batch000000001/msg000000001: stored held";
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"MSG00042", {a}},
      {"MSG000420", {c}},
      {"batch000000007/msg000000042", {a}},
      {"msg000000043", {b}},
      {"10.1.2.3", {a, c}},  // the sender's other lines are followed by their file
      {"10.1.2.3:50124", {c}},
      {"10.1.2", {}},
      {"LAB", {}},  // the sending application is not searched for
      {"refused", {}},
      {"nothing", {}},
  };
  // This `c` hides the string `c` above, which the table has already copied.
  for (const Case& c : cases) {
    EXPECT_EQ(told(search(c.text)), c.want) << c.text;
  }
}

// A's lines are numbered across both files: 0 to 2 are yesterday's stored line and two failures, 3
// is today's third failure and 4 the delivery.
TEST_F(JournalSearch, TheLinesOfAStoryComeInTimeOrderWithTheirFields) {
  Found found = search("MSG00042");
  ASSERT_EQ(found.stories.size(), 1u);
  const Story& a = found.stories[0];
  EXPECT_EQ(std::get<Stored>(a.lines[0].event).peer, "10.1.2.3:50123");
  EXPECT_EQ(a.lines[0].time, "2026-12-17T09:00:00.000Z");
  EXPECT_EQ(std::get<Failed>(a.lines[3].event).attempt, 3);
  EXPECT_EQ(std::get<Delivered>(a.lines[4].event).answerMs, 850);
  // The raw line lacks the line feed that EncodeLine ends with, so it is put back before
  // comparing.
  EXPECT_EQ(a.raw[4] + "\n", EncodeLine(Time(kToday + hours(9) + minutes(2)), a.lines[4].event));
}

// With one day, A begins at its third failure because its stored line is in yesterday's file, and
// B, which has lines only there, is not found.
TEST_F(JournalSearch, SearchesOnlyTheDaysAskedFor) {
  EXPECT_EQ(told(search("MSG00042", 1)),
            std::vector<std::string>{"port2575 batch000000007/msg000000042: failed delivered"});
  EXPECT_EQ(told(search("msg000000043", 1)), std::vector<std::string>{});
}

TEST_F(JournalSearch, AnswersTheNewestStoriesAndCountsTheRest) {
  // C is newer than A by its first line (today 09:01 against yesterday 09:00) and by its last
  // (09:03 against 09:02), so A is the one left to `more`.
  Found found = search("10.1.2.3", 30, 1);
  EXPECT_EQ(told(found), std::vector<std::string>{"port2576 batch000000001/msg000000001: stored held"});
  EXPECT_EQ(found.more, 1);
}

TEST_F(JournalSearch, NoJournalYetFindsNothing) {
  auto [found, err] = SearchJournal(disk_, "/elsewhere/journal", "MSG00042", {30, kToday, 100});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(found.stories.empty());
}

// Chunks far smaller than a line, and one ending inside today's mention of MSG00042, answer what
// reading whole files answers, on one thread or several.
TEST_F(JournalSearch, ChunksCuttingLinesAndMatchesChangeNothing) {
  auto [today, err] = disk_.ReadFile(kDir / DayFileName(Time(kToday)));
  ASSERT_FALSE(err) << err.Text();
  // The closing quote keeps the MSG000420 of the held line, which comes later in the file, from
  // being taken for the match.
  const size_t quoted = today.rfind("\"MSG00042\"");  // A's delivered line
  ASSERT_NE(quoted, std::string::npos);
  const size_t match = quoted + 1;
  // The last cutsMatch bytes of the file begin four characters into the match, which splits it
  // into MSG0 and 0042.
  const size_t cutsMatch = today.size() - (match + 4);  // a chunk read from the end stops mid-match
  for (const char* text : {"MSG00042", "batch000000007/msg000000042", "10.1.2.3", "MSG000420"}) {
    const std::vector<std::string> whole = told(search(text));
    // Without this, two empty answers would agree and prove nothing.
    ASSERT_FALSE(whole.empty()) << text;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, cutsMatch}) {
      for (int threads : {1, 3}) {
        ScanOptions scan;
        scan.chunkBytes = chunk;
        scan.threads = threads;
        auto [found, searchErr] = SearchJournal(disk_, kDir, text, {30, kToday, 100}, scan);
        EXPECT_FALSE(searchErr) << searchErr.Text();
        EXPECT_EQ(told(found), whole) << text << ", chunk " << chunk << ", " << threads << " threads";
      }
    }
  }
}

// Whichever read fails, the search answers that failure, naming the file, and nothing found.
TEST_F(JournalSearch, AReadFailingMidwayIsAnswered) {
  platform::testing::FaultyDisk faulty(disk_);
  const SearchOptions options{30, kToday, 100};
  ScanOptions scan;
  scan.chunkBytes = 64;
  // Atomic because the scan may read on several threads.
  std::atomic<int> reads = 0;
  faulty.after = [&](platform::testing::DiskOp op, const fs::path&) { reads += op == platform::testing::DiskOp::kRead; };
  // A run without failures counts the reads, so the loop below can fail each of them in turn.
  ASSERT_FALSE(SearchJournal(faulty, kDir, "10.1.2.3", options, scan).second);
  ASSERT_GT(reads, 10);
  // Left in place, the hook would count the reads of the searches below too, and the loop's bound,
  // loaded afresh each round, would keep moving.
  faulty.after = nullptr;
  for (int n = 1; n <= reads.load(); ++n) {
    faulty.FailNth(platform::testing::DiskOp::kRead, n);
    auto [found, err] = SearchJournal(faulty, kDir, "10.1.2.3", options, scan);
    ASSERT_TRUE(err) << "read " << n;
    EXPECT_TRUE(err.Text().starts_with("injected read failure: /relay/journal")) << err.Text();
    EXPECT_TRUE(found.stories.empty()) << "read " << n;
  }
}

}  // namespace
}  // namespace mllp::journal
