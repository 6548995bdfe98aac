/*
 * Checks the status file's reading and writing, the book that keeps the figures and raises alerts,
 * and the task that ties the two together on a thread. The book tests pass in their own time
 * points, so seconds and minutes go by without waiting. The task tests write into a temporary
 * directory and let the task's destructor finish its work before they look at the file or the log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "mllp/status/status_book.h"
#include "mllp/status/status_file.h"
#include "mllp/status/status_task.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Outcome = CheckReport::Outcome;
using TimePoint = StatusBook::TimePoint;

// Falls on a whole minute (1,800,000,000 is 60 times 30,000,000), so times up to 59 seconds later
// share its slot in the minute history and kT0 plus n minutes lies n slots further on.
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

// The numbers all differ, so two fields swapped on the way to the file or back would make the
// comparison fail.
RelayState sampleState() {
  RelayState s;
  s.pid = 4242;
  s.version = "1.2.3";
  s.startedAt = 1'800'000'000;
  s.received = 12;
  s.delivered = 10;
  s.lastCheckAt = 1'800'000'100;
  s.lastCheckResult = "failed";
  s.lastSuccessAt = 1'800'000'050;
  s.lastDeliveryAt = 1'800'000'040;
  s.failingSince = 1'800'000'090;
  s.lastError = "djfhkn gebdms: wrong password";
  return s;
}

TEST(StatusFileTest, WritesAtomicallyAndReadsBack) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / kStatusFileName;
  ASSERT_FALSE(WriteStatusFile(platform::RealDisk(), file, RelayState{}));
  // The second write has to replace an existing file, and the state read back must be this one and
  // not the defaults written first.
  ASSERT_FALSE(WriteStatusFile(platform::RealDisk(), file, sampleState()));
  auto [got, err] = ReadStatusFile(platform::RealDisk(), file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, sampleState());
  // Lists everything in the directory, since a leftover under whatever name would show that a
  // write did not tidy up after itself.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<fs::path>{kStatusFileName}) << "no temporary file stays behind";
}

TEST(StatusFileTest, UnreadableOrOddFilesGiveDefaults) {
  testing_support::TempDir dir;
  EXPECT_TRUE(ReadStatusFile(platform::RealDisk(), dir.path() / "absent.json").second);
  // Each wrongly typed value falls back to its own default without spoiling the rest: the text
  // pid, the fractional count and the numeric error are dropped, while the delivered count of 3 is
  // kept.
  std::ofstream(dir.path() / "odd.json") << R"({"pid":"x","received":1.5,"lastError":7,"delivered":3})";
  auto [got, err] = ReadStatusFile(platform::RealDisk(), dir.path() / "odd.json");
  ASSERT_FALSE(err);
  RelayState want;
  want.delivered = 3;
  EXPECT_EQ(got, want);
}

// Only a whole number of minutes from 1 up is taken as it stands. Zero, a negative, a string, a
// fraction and a number far too large each give the default of 15, the same as a missing setting.
TEST(StatusFileTest, AlertPeriodSetting) {
  struct Case {
    const char* settings;
    minutes want;
  } cases[] = {
      {R"({})", minutes(15)},
      {R"({"alertPeriodMinutes":30})", minutes(30)},
      {R"({"alertPeriodMinutes":1})", minutes(1)},
      {R"({"alertPeriodMinutes":0})", minutes(15)},
      {R"({"alertPeriodMinutes":-5})", minutes(15)},
      {R"({"alertPeriodMinutes":"20"})", minutes(15)},
      {R"({"alertPeriodMinutes":2.5})", minutes(15)},
      {R"({"alertPeriodMinutes":99999999999})", minutes(15)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alertPeriodOf(ezjson::DecodeStr(c.settings).first), c.want) << c.settings;
  }
}

// The first message asks for a write because none was made yet. After the write at kT0, messages
// at 300 and 999 ms only leave one due at kT0 plus 1 s, and the message at exactly 1 s asks for
// it. The counts of both ports add up to 1 + 2 + 1 + 1 = 5.
TEST(StatusBookTest, ReceivingWritesAtMostOnceASecond) {
  StatusBook book(RelayState{}, AlertSink{});
  EXPECT_FALSE(book.writeDue());
  EXPECT_TRUE(book.received("port1", 1, kT0)) << "nothing written yet";
  book.written(kT0);
  EXPECT_FALSE(book.writeDue());
  EXPECT_FALSE(book.received("port1", 2, kT0 + milliseconds(300)));
  EXPECT_EQ(book.writeDue(), kT0 + seconds(1));
  EXPECT_FALSE(book.received("port2", 1, kT0 + milliseconds(999)));
  EXPECT_TRUE(book.received("port1", 1, kT0 + seconds(1)));
  EXPECT_EQ(book.state().received, 5);
}

// Checks at minutes after kT0, with the alerts they must raise (period 15 minutes).
TEST(StatusBookTest, AlertsWhileChecksKeepFailing) {
  // An expected alert is a kind and a number of minutes: "warning 16" stands for a warning whose
  // text contains "16 minutes", counted from the first failure of the streak. The period must be
  // exceeded, so minute 15 raises nothing and minute 16 does. The repeat comes 60 minutes after
  // the last warning, at 76 and not at 75. A recovery is told only if the streak had raised a
  // warning, so the failure from 81 to 95 ends silently.
  struct Step {
    int minute;
    Outcome outcome;
    int delivered;
    std::vector<std::string> wantAlerts;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"short failure, no alert, no recovery notice",
       {{0, Outcome::kFailed, 0, {}}, {15, Outcome::kFailed, 0, {}}, {16, Outcome::kDelivered, 3, {}}}},
      {"alert once the period is exceeded, again after an hour, recovery once",
       {{0, Outcome::kFailed, 0, {}},
        {10, Outcome::kFailed, 0, {}},
        {16, Outcome::kFailed, 0, {"warning 16"}},
        {30, Outcome::kFailed, 0, {}},
        {75, Outcome::kFailed, 0, {}},
        {76, Outcome::kFailed, 0, {"warning 76"}},
        {80, Outcome::kDelivered, 1, {"recovered 80"}},
        {81, Outcome::kFailed, 0, {}},
        {95, Outcome::kDelivered, 1, {}}}},
      {"a check with nothing queued breaks the streak",
       {{0, Outcome::kFailed, 0, {}}, {10, Outcome::kIdle, 0, {}}, {20, Outcome::kFailed, 0, {}},
        {30, Outcome::kFailed, 0, {}}, {36, Outcome::kFailed, 0, {"warning 16"}}, {37, Outcome::kIdle, 0, {"recovered 17"}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> alerts;
    AlertSink sink;
    // The sinks put the kind in front of the text, which lets one list record both sorts of alert
    // and the order they came in.
    sink.warning = [&](const std::string& text) { alerts.push_back("warning " + text); };
    sink.recovered = [&](const std::string& text) { alerts.push_back("recovered " + text); };
    StatusBook book(RelayState{}, sink);
    for (const Step& step : c.steps) {
      // Emptied before each step, so that an alert raised one check too early or too late is
      // pinned to its minute.
      alerts.clear();
      book.checked(CheckReport{step.outcome, step.delivered, "lsdkfj no route"}, kT0 + minutes(step.minute),
                   minutes(15));
      // An assertion rather than an expectation, because the loop below indexes the wanted alerts
      // by the position of the raised ones.
      ASSERT_EQ(alerts.size(), step.wantAlerts.size()) << c.name << " at minute " << step.minute;
      for (size_t i = 0; i < alerts.size(); ++i) {
        const std::string& want = step.wantAlerts[i];
        const std::string kind = want.substr(0, want.find(' '));
        const std::string minutesText = want.substr(want.find(' ') + 1) + " minutes";
        EXPECT_EQ(alerts[i].rfind(kind, 0), 0u) << c.name << ": " << alerts[i];
        EXPECT_NE(alerts[i].find(minutesText), std::string::npos) << c.name << ": " << alerts[i];
        if (kind == "warning") {
          EXPECT_NE(alerts[i].find("lsdkfj no route"), std::string::npos) << alerts[i];
        }
      }
    }
  }
}

// The alert names the message each failing port waits behind, so that the operator knows what to
// hold; the status file keeps it until a check ends without it.
TEST(StatusBookTest, TheAlertNamesTheMessageAPortWaitsBehind) {
  std::vector<std::string> warnings;
  StatusBook book(RelayState{}, AlertSink{[&](const std::string& text) { warnings.push_back(text); }, {}});
  CheckReport failed{Outcome::kFailed, 0, "lsdkfj kjtde: unable to save doc: unknown patient"};
  // The fields are the message's place in the queue, its control id, the time its failures began,
  // the number of failures and the last error; the warning below must show the first four.
  failed.stuckByPort["port2575"] = {"batch000000001/msg000000042", "CTRL-77", UnixSeconds(kT0), 4,
                                    "kjtde: unable to save doc: unknown patient"};
  book.checked(failed, kT0, minutes(15));
  EXPECT_EQ(book.state().stuck, failed.stuckByPort);
  // The first check only starts the streak. This one, 16 minutes on with a period of 15, raises
  // the single warning expected.
  book.checked(failed, kT0 + minutes(16), minutes(15));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("; port2575 waits behind batch000000001/msg000000042 (control id CTRL-77), failed 4 "
                             "times since "),
            std::string::npos)
      << warnings[0];
  // This report names no stuck message, which is what empties the list; the state holds what the
  // latest finished check said and does not merge it with older ones.
  book.checked(CheckReport{Outcome::kDelivered, 1, ""}, kT0 + minutes(17), minutes(15));
  EXPECT_TRUE(book.state().stuck.empty());
}

// A failed check may still have delivered something: the second one adds 2 to the 4 and moves the
// last delivery to t0 + 10, yet the last success stays at t0. The failure dates from the first of
// the two failed checks, while the error text is that of the latest. An idle check ends the
// failure but leaves the error text.
TEST(StatusBookTest, ChecksKeepTheFigures) {
  StatusBook book(RelayState{}, AlertSink{});
  const int64_t t0 = UnixSeconds(kT0);
  book.checked(CheckReport{Outcome::kDelivered, 4, ""}, kT0, minutes(15));
  book.checked(CheckReport{Outcome::kFailed, 2, "lsdkfj down"}, kT0 + seconds(10), minutes(15));
  book.checked(CheckReport{Outcome::kFailed, 0, "djfhkn refused"}, kT0 + seconds(20), minutes(15));
  RelayState want;
  want.delivered = 6;
  want.lastCheckAt = t0 + 20;
  want.lastCheckResult = "failed";
  want.lastSuccessAt = t0;
  want.lastDeliveryAt = t0 + 10;
  want.failingSince = t0 + 10;
  want.lastError = "djfhkn refused";
  EXPECT_EQ(book.state(), want);
  book.checked(CheckReport{Outcome::kIdle, 0, ""}, kT0 + seconds(30), minutes(15));
  EXPECT_EQ(book.state().lastCheckResult, "idle");
  EXPECT_EQ(book.state().failingSince, 0);
  EXPECT_EQ(book.state().lastError, "djfhkn refused") << "the last error stays for the administrator";
}

// A check still running reports its progress: messages moved count as a success at once, each
// message is counted once whatever the check's end reports, and the file is written at most once
// a second for it.
TEST(StatusBookTest, ProgressOfACheckUnderWay) {
  const int64_t t0 = UnixSeconds(kT0);
  struct Case {
    const char* name;
    // Counts in a report are running totals of the check, not increments. Progress reaches 5
    // before the end, so an end of 7 adds 2 and an end of 9 adds 4. An end of 0 takes nothing
    // back, and the 5 already counted stand.
    CheckReport end;
    int64_t wantDelivered;
    const char* wantResult;
    std::map<std::string, int64_t> wantByPort;
  } cases[] = {
      {"ends delivered", CheckReport{Outcome::kDelivered, 7, "", {{"p1", 4}, {"p2", 3}}, 2.5}, 7, "ok",
       {{"p1", 4}, {"p2", 3}}},
      {"ends failed after more", CheckReport{Outcome::kFailed, 9, "lsdkfj down", {{"p1", 6}, {"p2", 3}}, 2.5}, 9,
       "failed", {{"p1", 6}, {"p2", 3}}},
      {"threw, its count lost", CheckReport{Outcome::kFailed, 0, "lkjgne Recovered boom", {}, 2.5}, 5, "failed",
       {{"p1", 3}, {"p2", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBook book(RelayState{}, AlertSink{});
    // Puts the last write at kT0, so the first report, exactly one second later, may be written at
    // once. The second comes half a second after the next write and has to wait until kT0 plus 2
    // s.
    book.written(kT0);
    EXPECT_TRUE(book.checked(CheckReport{Outcome::kUnderWay, 3, "", {{"p1", 3}}}, kT0 + seconds(1), minutes(15)));
    book.written(kT0 + seconds(1));
    EXPECT_FALSE(book.checked(CheckReport{Outcome::kUnderWay, 5, "", {{"p1", 3}, {"p2", 2}}},
                              kT0 + milliseconds(1500), minutes(15)));
    EXPECT_EQ(book.view(kT0 + seconds(2)).deliveredByPort, (std::map<std::string, int64_t>{{"p1", 3}, {"p2", 2}}));
    EXPECT_EQ(book.writeDue(), kT0 + seconds(2));
    EXPECT_EQ(book.state().delivered, 5);
    // The reports at 1 s and 1.5 s both belong to the whole second t0 + 1.
    EXPECT_EQ(book.state().lastSuccessAt, t0 + 1);
    EXPECT_EQ(book.state().lastDeliveryAt, t0 + 1);
    EXPECT_EQ(book.state().lastCheckAt, 0) << "the check has not ended";
    EXPECT_TRUE(book.checked(c.end, kT0 + seconds(60), minutes(15)));
    EXPECT_EQ(book.state().delivered, c.wantDelivered);
    EXPECT_EQ(book.state().lastCheckResult, c.wantResult);
    EXPECT_EQ(book.state().lastCheckAt, t0 + 60);
    const StatusView ended = book.view(kT0 + seconds(60));
    EXPECT_EQ(ended.deliveredByPort, c.wantByPort) << "each port's progress counted once";
    EXPECT_EQ(ended.lastCheckSeconds, 2.5);
    // Sums all slots of all ports, since progress and end fall into different minutes (1 s and 60
    // s after kT0) and a delivery counted in both would show up only in the total.
    int64_t charted = 0;
    for (const auto& [port, series] : ended.history) {
      charted += std::accumulate(series.delivered.begin(), series.delivered.end(), int64_t{0});
    }
    EXPECT_EQ(charted, c.wantDelivered) << "the minute history counts each delivery once";
    // The next check counts from nothing again.
    book.checked(CheckReport{Outcome::kDelivered, 2, ""}, kT0 + seconds(70), minutes(15));
    // Had the finished check's progress been kept, the 2 of this report would look like fewer than
    // were already counted and would add nothing.
    EXPECT_EQ(book.state().delivered, c.wantDelivered + 2);
  }
}

TEST(StatusTaskTest, WritesTheStartAndEveryReport) {
  testing_support::TempDir dir;
  StatusTaskOptions options;
  options.file = dir.path() / kStatusFileName;
  options.start.pid = 77;
  options.start.startedAt = 1'800'000'000;
  // The clock stands still at kT0, so after the starting write the book never sees a second go by.
  options.now = [] { return kT0; };
  {
    // The inner block ends the task before the file is read. The first two counts reach the file
    // with the check's write; the last one, coming after it within the same second, is written
    // only by the stop, giving 2 + 3 + 1 = 6.
    StatusTask task(platform::RealDisk(), options);
    task.Received("port2575", 2);
    task.Received("port2575", 3);
    task.Checked(CheckReport{Outcome::kDelivered, 5, "", {{"port2575", 5}}});
    task.Received("port2575", 1);
  }
  auto [got, err] = ReadStatusFile(platform::RealDisk(), options.file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.pid, 77);
  EXPECT_EQ(got.received, 6) << "what was counted last is written before the task ends";
  EXPECT_EQ(got.delivered, 5);
  EXPECT_EQ(got.lastCheckResult, "ok");
  EXPECT_EQ(got.lastDeliveryAt, UnixSeconds(kT0));
}

// Port1 starts with 4 queued and receives 3, so its queue reads 7 in minute 0; the check in minute
// 2 delivers 4 and leaves 3. Port2 was never announced, so it starts from nothing: 2 received less
// 1 delivered leaves 1.
TEST(StatusBookTest, KeepsEachPortsMinutesTheChecksAndTheLastTenFailures) {
  StatusBook book(RelayState{}, AlertSink{});
  book.portStarted("port1", 4, kT0);
  book.received("port1", 3, kT0);
  book.received("port2", 2, kT0 + minutes(1));
  book.checked(CheckReport{Outcome::kFailed, 5, "lsdkfj: down", {{"port1", 4}, {"port2", 1}}, 1.5},
               kT0 + minutes(2), minutes(15));
  book.checked(CheckReport{Outcome::kFailed, 0, "djfhkn refused"}, kT0 + minutes(2), minutes(15));
  // These nine and the two failed checks make eleven failures, one more than is kept. They appear
  // among the recent errors but not in the failed checks by tag.
  for (int i = 0; i < 9; ++i) {
    book.failed("too_large", kT0 + minutes(3));
  }
  const StatusView v = book.view(kT0 + minutes(2));
  const MinuteHistory::Series& one = v.history.at("port1");
  // The view is taken at minute 2 and its last slot is that minute, so minute 0 is two slots back.
  const auto last = one.received.size() - 1;
  EXPECT_EQ(one.received[last - 2], 3);
  EXPECT_EQ(one.queued[last - 2], 7);
  EXPECT_EQ(one.delivered[last], 4);
  EXPECT_EQ(one.queued[last], 3);
  EXPECT_EQ(v.history.at("port2").queued[last], 1);
  EXPECT_EQ(v.storedByPort, (std::map<std::string, int64_t>{{"port1", 3}, {"port2", 2}}));
  EXPECT_EQ(v.deliveredByPort, (std::map<std::string, int64_t>{{"port1", 4}, {"port2", 1}}));
  // The tag is the first word of the error text without its colon: "lsdkfj: down" counts under
  // "lsdkfj".
  EXPECT_EQ(v.failedChecksByTag, (std::map<std::string, int64_t>{{"djfhkn", 1}, {"lsdkfj", 1}}));
  EXPECT_DOUBLE_EQ(v.lastCheckSeconds, 0) << "the last check's own time";
  ASSERT_EQ(v.recentErrors.size(), StatusBook::kRecentErrors);
  EXPECT_EQ(v.recentErrors.front().tag, "djfhkn") << "the oldest of eleven is gone";
  EXPECT_EQ(v.recentErrors.back().at, UnixSeconds(kT0 + minutes(3)));

  StatusBook resumed(RelayState{}, AlertSink{});
  resumed.resume(ezjson::Cycle(book.historyJson(kT0 + minutes(2))).first);
  // Seen from minute 5, what was received in minute 0 lies five slots before the last one, so the
  // resumed history must move on with the time and not merely be copied.
  EXPECT_EQ(resumed.view(kT0 + minutes(5)).history.at("port1").received[MinuteHistory::kMinutes - 1 - 5], 3)
      << "a restart keeps the minutes";
}

TEST(StatusTaskTest, KeepsTheHistoryInTheFileAndAnswersViews) {
  testing_support::TempDir dir;
  StatusTaskOptions options;
  options.file = dir.path() / kStatusFileName;
  options.now = [] { return kT0; };
  {
    StatusTask task(platform::RealDisk(), options);
    task.PortStarted("port2575", 2);
    task.Received("port2575", 3);
  }
  options.history = ReadStatusHistory(platform::RealDisk(), options.file);
  ASSERT_TRUE(options.history) << "the file holds the history";
  // Starts from the first task's history, which its destructor wrote: 2 queued at the start plus 3
  // received make the 5 expected below.
  StatusTask again(platform::RealDisk(), options);
  std::promise<StatusView> answered;
  again.View([&](StatusView v) { answered.set_value(std::move(v)); });
  // The answer comes on the task's thread, so the test blocks here until it is there.
  const StatusView v = answered.get_future().get();
  EXPECT_EQ(v.history.at("port2575").received.back(), 3);
  EXPECT_EQ(v.history.at("port2575").queued.back(), 5);
}

// The file's directory does not exist, so the starting write fails, and later ones fail with the
// same text; only a change of text is logged again.
TEST(StatusTaskTest, AFailedWriteIsLoggedOnce) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  StatusTaskOptions options;
  options.file = dir.path() / "missing" / kStatusFileName;
  {
    StatusTask task(platform::RealDisk(), options);
    task.Checked(CheckReport{});
    task.Checked(CheckReport{});
  }
  // Counted after the task has been joined, when no further line can come from it.
  EXPECT_EQ(log.With("stfw01 cannot write the status file:").size(), 1u);
}

}  // namespace
}  // namespace mllp
