/*
 * Tests the find command from its words to its printed answer, on a fake disk and with a fixed
 * clock. SetUp lays out queue files and one day of journal lines that agree only in part, so that
 * the tests meet delivered, queued and held messages and one that only the queue knows. The find
 * helper runs ParseFindWords and FindCommand in turn, as a caller would, and hands back the status
 * and the text. The expected texts depend on the times and the order of the lines in SetUp, so a
 * change there shifts them.
 */
#include "ks_hl7socket/commands/find_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ks_hl7socket/commands/command_output.h"
#include "mllp/journal/journal.h"
#include "mllp/journal/journal_line.h"
#include "platform/testing/fake_disks.h"

namespace ks_hl7socket {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
namespace journal = mllp::journal;

const fs::path kRoot = "/relay/mllp";
const sys_days kToday = sys_days(year(2026) / December / 18);

// The 120 is the size the journal claims, and the expected texts repeat it; it is not taken from
// the files on the disk.
journal::Stored stored(const char* port, const char* file, const char* peer, const char* controlId) {
  return journal::Stored{port, peer, file, 120, {controlId, "ORU^R01", "LAB", "NORTH", "RELAY", "CENTRAL"}};
}

// Message A was stored yesterday, failed twice and was delivered; B (from 10.9.9.9) waits first in
// port2575's queue, before a message the journal never heard of; C was held.
class FindCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path files = kRoot / "port2575" / "files" / "batch000000007";
    ASSERT_FALSE(platform::MakeDirectories(disk_, files));
    ASSERT_FALSE(platform::MakeDirectories(disk_, kRoot / "port2576" / "held" / "batch000000001"));
    ASSERT_FALSE(platform::MakeDirectories(disk_, journal::JournalDir(kRoot)));
    // Message 42 gets no file, as it was delivered. Message 44 gets a file but no journal line,
    // which leads the command to its search by name.
    for (const fs::path& msg : {files / "msg000000043", files / "msg000000044",
                                kRoot / "port2576" / "held" / "batch000000001" / "msg000000001"}) {
      ASSERT_FALSE(disk_.WriteNewFile(msg, "MSH|^~\\&|", platform::FileAccess::kShared));
    }
    // Yesterday at 09:00, with each further event a minute later: the failures fall on 09:01 and
    // 09:02, the delivery on 09:03 and the hold on 09:06. All share one date, so a single day file
    // takes them.
    const journal::Time at = journal::Time(kToday - days(1) + hours(9));
    std::string lines;
    int minute = 0;
    for (const journal::Event& e : std::vector<journal::Event>{
             stored("port2575", "batch000000007/msg000000042", "10.1.2.3:50123", "MSG00042"),
             journal::Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: documentError", 1},
             journal::Failed{"port2575", "batch000000007/msg000000042", "MSG00042", "kjtde: documentError", 2},
             journal::Delivered{"port2575", "batch000000007/msg000000042", "MSG00042", 640},
             stored("port2575", "batch000000007/msg000000043", "10.9.9.9:4000", "B43"),
             stored("port2576", "batch000000001/msg000000001", "10.1.2.3:50124", "C1"),
             journal::Held{"port2576", "batch000000001/msg000000001", "C1"},
         }) {
      lines += journal::EncodeLine(at + minutes(minute++), e);
    }
    ASSERT_FALSE(disk_.AppendFile(journal::JournalDir(kRoot) / journal::DayFileName(at), lines));
  }

  int find(std::vector<std::string> words, std::string& printed) {
    auto [request, err] = ParseFindWords(words);
    EXPECT_FALSE(err) << err.Text();
    FindEnv env;
    env.root = kRoot;
    env.disk = &disk_;
    env.now = [] { return system_clock::time_point(kToday + hours(12)); };
    // The settings always fail to read, so a search without --days uses the default number of
    // days.
    env.readSettings = [](const fs::path&) -> errs::Result<ezjson::JsonMap> {
      return {nullptr, errs::Error::New("no settings here")};
    };
    std::ostringstream out;
    int status = FindCommand(env, request, out);
    printed = out.str();
    return status;
  }

  // Each test gets a fresh fixture and so a fresh disk; nothing one test writes reaches another.
  platform::testing::PowerLossDisk disk_;
};

TEST_F(FindCommandTest, TellsEachStoryAndWhereTheMessageIsNow) {
  const std::string a =
      "stored 2026-12-17 09:00:00 port2575 from 10.1.2.3:50123 as batch000000007/msg000000042 (control id "
      "MSG00042, ORU^R01, 120 bytes), then failed 2 times, last 2026-12-17 09:02:00 (kjtde: documentError), then "
      "delivered 2026-12-17 09:03:00 (answered in 640 ms)\n";
  // Message 43 is 1 of 2 because message 44 waits behind it in the same batch.
  const std::string b =
      "stored 2026-12-17 09:04:00 port2575 from 10.9.9.9:4000 as batch000000007/msg000000043 (control id B43, "
      "ORU^R01, 120 bytes), then still queued: 1 of 2 in port2575's queue\n";
  // "Held" is told twice: once as the journal's event with its time, once as the place where the
  // file is now.
  const std::string c =
      "stored 2026-12-17 09:05:00 port2576 from 10.1.2.3:50124 as batch000000001/msg000000001 (control id C1, "
      "ORU^R01, 120 bytes), then held 2026-12-17 09:06:00, then held (in port2576/held, set aside by hold)\n";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"MSG00042"}, "1 message found (times in UTC):\n" + a},
      {{"batch000000007/msg000000043"}, "1 message found (times in UTC):\n" + b},
      {{"/relay/mllp/port2575/files/batch000000007/msg000000043"}, "1 message found (times in UTC):\n" + b},
      {{"10.9.9.9"}, "1 message found (times in UTC):\n" + b},
      {{"10.1.2.3"}, "2 messages found (times in UTC):\n" + a + c},
      {{"C1", "--days", "2"}, "1 message found (times in UTC):\n" + c},
      // Queued under that name, though the journal never heard of it.
      {{"batch000000007/msg000000044"},
       "1 message found (times in UTC):\nport2575 batch000000007/msg000000044 (stored before the days searched), "
       "then still queued: 2 of 2 in port2575's queue\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::string printed;
    EXPECT_EQ(find(c.words, printed), kExitGood);
    EXPECT_EQ(printed, c.want);
  }
}

TEST_F(FindCommandTest, AMissIsSaidAndExitsOne) {
  // The second search fails by date alone: one day covers only the 18th and the events are of the
  // 17th, whereas "--days 2" finds C1 in the test above.
  for (std::vector<std::string> words : {std::vector<std::string>{"MSG99"}, {"MSG00042", "--days", "1"}}) {
    std::string printed;
    EXPECT_EQ(find(words, printed), kExitProblem);
    EXPECT_EQ(printed.rfind("nothing found for ", 0), 0u) << printed;
  }
}

TEST_F(FindCommandTest, JsonHoldsEveryEventAndTheState) {
  std::string printed;
  ASSERT_EQ(find({"--json", "10.1.2.3"}, printed), kExitGood);
  auto [m, err] = ezjson::DecodeStr(printed);
  ASSERT_FALSE(err) << printed;
  EXPECT_EQ(ezjson::GetInt(m, {"found"}).first, 2);
  auto [messages, listErr] = ezjson::GetArrayOfMaps(m, {"messages"});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(ezjson::GetString(messages[0], {"state"}).first, "delivered");
  EXPECT_EQ(ezjson::GetString(messages[1], {"state"}).first, "held");
  auto [events, eventsErr] = ezjson::GetArrayOfMaps(messages[0], {"events"});
  // Stored, two failures and the delivery: JSON keeps both failures, which the text merges into
  // "failed 2 times". So events[2] is the second failure, with attempt 2.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(ezjson::GetString(events[0], {"peer"}).first, "10.1.2.3:50123");
  EXPECT_EQ(ezjson::GetInt(events[2], {"attempt"}).first, 2);
}

TEST(FindWords, UsageProblems) {
  // In order: no words, no text, two texts, --days without a number, a number below the range, one
  // that is no number, and an unknown option.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"--json"}, {"a", "b"}, {"a", "--days"},
                                         {"a", "--days", "0"}, {"a", "--days", "x"}, {"a", "--all"}}) {
    EXPECT_TRUE(ParseFindWords(words).second) << words.size();
  }
  // Options may stand before and after the text.
  auto [r, err] = ParseFindWords({"--days", "7", "MSG1", "--json"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.text, "MSG1");
  EXPECT_EQ(r.days, 7);
  EXPECT_TRUE(r.json);
}

}  // namespace
}  // namespace ks_hl7socket
