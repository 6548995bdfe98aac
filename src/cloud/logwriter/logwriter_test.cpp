/*
 * Runs real writers on a temporary directory and checks the files and prints they leave. The
 * fixture replaces the clock, console and flush period through Options, so a typical test sets the
 * time, writes lines, calls Flush and reads the directory. Flush makes that reliable: it returns
 * after the earlier writes are in the file and the queued prints are out. The timer test polls the
 * file instead.
 */
#include "cloud/logwriter/logwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "testing/tempdir.h"

namespace logwriter {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point LocalAt(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// A file that is missing or cannot be opened reads as "", which lets the timer test poll before
// the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// A writer whose clock, console and timer the test controls; the timer never fires by itself.
class LogWriterTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and are used from the writer's threads, hence the atomic
  // clock and the locked list. A writer must be gone before the fixture is.
  Options Opts() {
    Options o;
    o.flushPeriod = std::chrono::hours(1);
    o.now = [this] { return system_clock::from_time_t(now_.load()); };
    o.print = [this](std::string_view text) {
      std::lock_guard<std::mutex> hold(mu_);
      prints_.emplace_back(text);
    };
    return o;
  }
  std::shared_ptr<LogWriter> NewWriter(const std::string& header = "", bool echo = false) {
    return NewLogWriter(dir_, "log", echo, header, Opts());
  }
  void SetNow(system_clock::time_point t) { now_ = system_clock::to_time_t(t); }
  std::vector<std::string> Prints() {
    std::lock_guard<std::mutex> hold(mu_);
    return prints_;
  }

  // Order matters: dir_ is built from tmp_ and today_ from dir_. today_ names the day that now_
  // starts on.
  testing_support::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "logs";
  const fs::path today_ = dir_ / "log_2024_05_01_log.txt";
  std::atomic<std::time_t> now_{system_clock::to_time_t(LocalAt(2024, 5, 1, 12, 0, 0))};
  std::mutex mu_;
  std::vector<std::string> prints_;
};

TEST_F(LogWriterTest, BareLineFeedsBecomeCrLfUnlessTheWriteHoldsACarriageReturn) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one\n", "one\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\nb\n", "a\r\nb\n"},
      {"lone\rcr", "lone\rcr"},
      {"no end", "no end"},
  };
  // clang-format on
  for (const auto& [in, want] : cases) {
    fs::remove_all(dir_);
    auto w = NewWriter();
    EXPECT_EQ(w->Write(in).first, in.size());
    EXPECT_FALSE(w->Flush());
    EXPECT_EQ(ReadFile(today_), want) << in;
  }
}

TEST_F(LogWriterTest, HeaderOnlyOnCreationThenAppendsTheSameDay) {
  NewWriter("Kestrane 6 HL7 Socket Version 12")->Write("one\n");  // flushed as the writer goes
  // The temporary writer's destructor has joined its serving thread by now, so this one finds the
  // finished file and adds no second header.
  auto again = NewWriter("Kestrane 6 HL7 Socket Version 12");
  again->Write("two\n");
  EXPECT_FALSE(again->Flush());
  EXPECT_EQ(ReadFile(today_), "Kestrane 6 HL7 Socket Version 12 Log\r\none\r\ntwo\r\n");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"log_2024_05_01_log.txt"});
}

TEST_F(LogWriterTest, FileIsNamedAfterTheDayOfTheFlush) {
  SetNow(LocalAt(2024, 5, 1, 23, 59, 58));
  auto w = NewWriter();
  w->Write("late\n");
  // The line is still pending when the clock passes midnight, and the flush reads the clock when
  // it runs, so no file for May 1 appears.
  SetNow(LocalAt(2024, 5, 2, 0, 0, 1));
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(Names(dir_), std::set<std::string>{"log_2024_05_02_log.txt"});
  EXPECT_EQ(ReadFile(dir_ / "log_2024_05_02_log.txt"), "late\r\n");
}

// Sets the process's zone (POSIX TZ form; nullptr: the system's) and has the C runtime read it.
void UseZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
#else
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
#endif
  platform::ReloadLocalZone();
}

// The administrator moves the machine from UTC to UTC-5 during the day: the files follow the new
// zone from the first day change the writer sees on, without a restart; the zone is read afresh at
// each day change and not at other flushes.
TEST_F(LogWriterTest, FileNamesFollowAChangedZoneFromTheNextDayChange) {
  const char* before = std::getenv("TZ");
  // Copied, because changing the environment can invalidate the pointer getenv returned.
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  UseZone("UTC0");
  int reloads = 0;
  Options o = Opts();
  // Runs on the flush task; the plain counter is read after Flush has returned, so the two never
  // overlap.
  o.reloadZone = [&reloads] {
    ++reloads;
    UseZone("EST5");
  };
  auto w = NewLogWriter(dir_, "log", false, "", o);
  struct Step {
    std::time_t utc;
    const char* wantFile;
    int wantReloads;
  } steps[] = {
      {1714604400, "log_2024_05_01_log.txt", 0},  // 2024-05-01 23:00:00 UTC
      {1714608005, "log_2024_05_01_log.txt", 1},  // 00:00:05 UTC: a day change, then 19:00:05 EST
      {1714622400, "log_2024_05_01_log.txt", 1},  // 23:00:00 EST
      {1714626005, "log_2024_05_02_log.txt", 2},  // 00:00:05 EST
  };
  // The first flush has no earlier day to compare with, so nothing is reloaded. At the second the
  // UTC name says 05_02 against 05_01, which triggers the reload, and the name worked out again in
  // EST is 05_01. The third stays on 05_01; the fourth gives 05_02 and reloads once more.
  for (const Step& step : steps) {
    now_ = step.utc;
    w->Write(std::to_string(step.utc) + "\n");
    EXPECT_FALSE(w->Flush());
    EXPECT_NE(ReadFile(dir_ / step.wantFile).find(std::to_string(step.utc)), std::string::npos) << step.utc;
    EXPECT_EQ(reloads, step.wantReloads) << step.utc;
  }
  // The writer goes first: its reload callback refers to a local counter, and no flush may read
  // the zone while it is being restored.
  w.reset();
  UseZone(saved ? saved->c_str() : nullptr);
}

TEST_F(LogWriterTest, PrunesToTheNewestFiveAtStartAndWhenADayFileIsCreated) {
  fs::create_directories(dir_);
  auto now = fs::file_time_type::clock::now();
  for (int day = 1; day <= 7; ++day) {
    fs::path p = dir_ / ("log_2024_04_0" + std::to_string(day) + "_log.txt");
    std::ofstream(p) << "old";
    // Day 1 becomes 9 days old and day 7 becomes 3, so the start's pruning takes the two oldest,
    // days 1 and 2.
    fs::last_write_time(p, now - std::chrono::hours(24 * (10 - day)));
  }
  for (const char* other : {"other.txt", "LOG_x.txt", "log_notes.md"}) {
    std::ofstream(dir_ / other) << "keep";
    // At 30 days these are older than the logs, so they would go first if prefix, letter case or
    // suffix were matched loosely.
    fs::last_write_time(dir_ / other, now - std::chrono::hours(24 * 30));
  }
  auto w = NewWriter();
  EXPECT_FALSE(w->Flush());  // answered after the start's pruning
  const std::set<std::string> others = {"other.txt", "LOG_x.txt", "log_notes.md"};
  std::set<std::string> want = others;
  for (int day = 3; day <= 7; ++day) {
    want.insert("log_2024_04_0" + std::to_string(day) + "_log.txt");
  }
  EXPECT_EQ(Names(dir_), want);

  w->Write("new\n");
  EXPECT_FALSE(w->Flush());
  want.erase("log_2024_04_03_log.txt");
  want.insert("log_2024_05_01_log.txt");
  EXPECT_EQ(Names(dir_), want);
}

TEST_F(LogWriterTest, EmptyWriteIsAnsweredAndAddsNothing) {
  auto w = NewWriter("Header");
  auto [n, err] = w->Write("");
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  // With nothing pending no flush starts, so not even the header is written; the directory itself
  // exists from the start's pruning.
  EXPECT_FALSE(w->Flush());
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(LogWriterTest, ClosedWriterRefusesWithItsTextsAndKeepsWhatItHad) {
  auto w = NewWriter();
  w->Write("kept\n");
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Close().Text(), "Log writer is closed");
  auto [n, err] = w->Write("late\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "Log writer is closed");
  // Close answers before the pending line is written, so the file is read after a Flush, which a
  // closed writer still accepts.
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(ReadFile(today_), "kept\r\n");
}

TEST_F(LogWriterTest, WritesRacingCloseAreAllAnsweredAndAcceptedOnesReachTheFile) {
  auto w = NewWriter();
  std::atomic<int> accepted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Two refusals are possible: Write's own check sees the closed flag, or the packet passed
        // that check and the serving task refuses it after the close.
        errs::Error err = w->Write("line\n").second;
        if (!err) {
          ++accepted;
        } else if (err.Text() != "Log writer is closed" && err.Text() != "Log File is closed.") {
          ADD_FAILURE() << err.Text();
        }
      }
    });
  }
  while (accepted < 200) {
    std::this_thread::yield();
  }
  (void)w->Close();
  for (auto& t : writers) {
    t.join();
  }
  EXPECT_FALSE(w->Flush());
  std::string text = ReadFile(today_);
  // An accepted line is "line\r\n" in the file, 6 bytes, and there is no header, so 200 lines make
  // 1200 bytes.
  EXPECT_EQ(static_cast<int>(text.size() / 6), accepted.load());
}

TEST_F(LogWriterTest, FailedFlushReportsAndLosesOnlyItsOwnLines) {
  fs::create_directories(tmp_.path());
  // The temporary stream closes here, so a plain file blocks the path before the writer starts;
  // the start's pruning fails without a report, and the flush then fails to open its file.
  std::ofstream(dir_) << "a file where the directory should be";
  auto w = NewWriter();
  w->Write("lost\n");
  errs::Error err = w->Flush();
  ASSERT_TRUE(err);
  ASSERT_EQ(Prints().size(), 1u);
  EXPECT_EQ(Prints()[0], "Unable to write to log file: " + err.Text() + "\n");

  fs::remove(dir_);
  // Needed because a flush opens the day's file before it prunes, and opening does not create a
  // missing directory.
  fs::create_directory(dir_);
  w->Write("kept\n");
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(ReadFile(today_), "kept\r\n");
}

TEST_F(LogWriterTest, EchoPrintsEachWriteInOrder) {
  auto w = NewWriter("", true);
  for (const char* line : {"a\n", "b\r\n", "c\n"}) {
    w->Write(line);
  }
  (void)w->Flush();
  EXPECT_EQ(Prints(), (std::vector<std::string>{"a\r\n", "b\r\n", "c\r\n"}));
}

TEST_F(LogWriterTest, TimerFlushesPendingLines) {
  Options o = Opts();
  o.flushPeriod = std::chrono::milliseconds(20);
  auto w = NewLogWriter(dir_, "log", false, "", o);
  w->Write("tick\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // No Flush here, since it would write the line itself; the deadline ends the loop if the timer
  // does not.
  while (ReadFile(today_) != "tick\r\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadFile(today_), "tick\r\n");
}

TEST_F(LogWriterTest, LoggerLinesReachTheFileWithCrLf) {
  auto w = NewWriter();
  logger::SetOutput(LoggerOutput(w));
  logger::Log("uhfjuf", "Starting kestrane HL7 socket server");
  // Drops the logger's share of the writer, whose callbacks must not outlive the fixture.
  logger::SetOutput(nullptr);
  (void)w->Flush();
  std::string text = ReadFile(today_);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d uhfjuf Starting kestrane HL7 socket server\r\n)")))
      << text;
}

TEST_F(LogWriterTest, LinesLoggedFromManyThreadsStayWhole) {
  auto w = NewWriter();
  logger::SetOutput(LoggerOutput(w));
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        logger::Log("thr" + std::to_string(t), "line", i, "of", 200);
      }
    });
  }
  for (auto& t : loggers) {
    t.join();
  }
  logger::SetOutput(nullptr);
  EXPECT_FALSE(w->Flush());
  std::istringstream text(ReadFile(today_));
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thr[0-7] line \d{1,3} of 200\r)");
  int lines = 0;
  for (std::string line; std::getline(text, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

}  // namespace
}  // namespace logwriter
