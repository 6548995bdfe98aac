#include "mllp/outgoing/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "mllp/journal/testing/recording_journal.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "platform/testing/fake_disks.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << "fake server did not start";
    // Written before the store starts, whose first load must not meet a half-written file.
    writeSettings(settingsFile_, accountSettings(server_.Port()));
    store_ = NewSettings(platform::RealDisk(), settingsFile_, {.reloadAfter = std::chrono::seconds(-1)});
    // Waits for the store's first load, which runs on its own task: on Windows a file being read
    // cannot be deleted, and a test below replaces the file.
    store_->GetMap();
    check_ = std::make_unique<UploadCheck>(root_, *store_, PasswordRotation(hours(24), [this] { return now_; }), platform::RealDisk());
  }

  // Queues `n` more messages in port2575's first batch.
  void queue(int n) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "msg%09d", ++queued_);
      writeFile(root_ / "port2575" / "files" / "batch000000001" / name, "MSH|^~\\&|" + std::to_string(queued_) + "\n");
    }
  }
  void editSettings(const std::function<void(ezjson::JsonMap&)>& edit) {
    ezjson::JsonMap m = ezjson::DecodeStr(readFile(settingsFile_)).first;
    edit(m);
    writeSettings(settingsFile_, m);
  }
  std::string storedPwd() { return ezjson::GetString(ezjson::DecodeStr(readFile(settingsFile_)).first, {"pwd"}).first; }
  std::string serverPwd() { return ezjson::GetString(server_.State(), {"users", "relay"}).first; }
  size_t requests(const std::string& id) { return countOf(server_.DocIds(), id); }

  ks6api_testing::FakeServer server_;
  testing_support::TempDir dir_;
  const fs::path root_ = dir_.path() / "mllp";
  const fs::path settingsFile_ = root_ / "conninfo.json";
  // Reloads at every read, so edits of the file count at once.
  std::unique_ptr<Settings> store_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::unique_ptr<UploadCheck> check_;
  int queued_ = 0;
};

TEST_F(CheckTest, FirstLoggedInCheckDeliversRotatesAndLogsOut) {
  queue(3);
  testing_support::LogCapture log;
  ::testing::internal::CaptureStdout();
  CheckReport report = check_->checkFiles();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.outcome, CheckReport::Outcome::kDelivered);
  EXPECT_EQ(report.delivered, 3);

  EXPECT_EQ(out.find("checking files\nhas files\n"), 0u) << out;
  ASSERT_EQ(log.With("djgfjg").size(), 1u) << log.All();
  EXPECT_NE(log.With("djgfjg")[0].find(" djgfjg Uploaded 3 messages to kestrane"), std::string::npos);
  EXPECT_EQ(savedDocs(server_).size(), 3u);
  const std::string pwd = storedPwd();
  EXPECT_EQ(pwd, serverPwd());
  EXPECT_EQ(pwd.size(), 20u);
  EXPECT_TRUE(pwd.ends_with("$^!241KLMzxq")) << pwd;
  EXPECT_EQ(log.All().find(pwd), std::string::npos) << "the password is never logged";
  auto ids = server_.DocIds();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), "SS_Disconnect");
  EXPECT_EQ(ids[ids.size() - 2], "ADM_PA_Change_Password");
}

TEST_F(CheckTest, PasswordChangesOnlyAfterItIsOlderThanADay) {
  editSettings([](ezjson::JsonMap& m) { (void)ezjson::SetString(m, "#%&987ABCdef", {"passwordSuffix"}); });
  queue(1);
  check_->checkFiles();
  const std::string first = storedPwd();
  EXPECT_TRUE(first.ends_with("#%&987ABCdef")) << first;

  now_ += hours(23) + minutes(54);
  queue(1);
  check_->checkFiles();
  EXPECT_EQ(storedPwd(), first);
  EXPECT_EQ(requests("ADM_PA_Change_Password"), 1u);

  now_ += minutes(6) + std::chrono::seconds(1);
  queue(1);
  check_->checkFiles();
  EXPECT_NE(storedPwd(), first);
  EXPECT_EQ(storedPwd(), serverPwd());
  EXPECT_EQ(savedDocs(server_).size(), 3u);
  EXPECT_EQ(requests("SS_Disconnect"), 3u);
}

TEST_F(CheckTest, ASuffixNotOfTheDefaultsFormIsReportedAndNotUsed) {
  for (const char* bad : {"", "abc", "#%&987ABCdefg", "#%&987ABCde1", "#%&98 ABCdef"}) {
    editSettings([bad](ezjson::JsonMap& m) { (void)ezjson::SetString(m, bad, {"passwordSuffix"}); });
    now_ += hours(25);
    testing_support::LogCapture log;
    queue(1);
    check_->checkFiles();
    EXPECT_TRUE(storedPwd().ends_with("$^!241KLMzxq")) << bad;
    EXPECT_EQ(log.With("hq7wzs").size(), 1u) << bad << log.All();
  }
  editSettings([](ezjson::JsonMap& m) { (void)ezjson::SetIface(m, ezjson::Number{"12"}, {"passwordSuffix"}); });
  now_ += hours(25);
  queue(1);
  check_->checkFiles();
  EXPECT_TRUE(storedPwd().ends_with("$^!241KLMzxq"));
  EXPECT_EQ(storedPwd(), serverPwd());
}

// A disk whose delete throws, as no real one should.
class ThrowingDeleteDisk : public platform::testing::FaultyDisk {
 public:
  ThrowingDeleteDisk() : FaultyDisk(platform::RealDisk()) {}
  errs::Error Remove(const fs::path&) override { throw std::runtime_error("disk gone"); }
};

TEST_F(CheckTest, AnExceptionInTheDeliveryStillRotatesAndLogsOut) {
  ThrowingDeleteDisk disk;
  UploadCheck check(root_, *store_, PasswordRotation(hours(24), [this] { return now_; }), disk);
  queue(1);
  EXPECT_THROW(check.checkFiles(), std::runtime_error);
  EXPECT_EQ(requests("ADM_PA_Change_Password"), 1u);
  EXPECT_EQ(requests("SS_Disconnect"), 1u);
  EXPECT_EQ(server_.DocIds().back(), "SS_Disconnect");
}

TEST_F(CheckTest, RefusedChangeKeepsThePasswordAndIsRetriedNextCheck) {
  server_.Config(R"({"refuse": {"pwdChange": "too young"}})");
  testing_support::LogCapture log;
  queue(1);
  check_->checkFiles();
  EXPECT_EQ(log.With("vnbjke").size(), 1u) << log.All();
  EXPECT_EQ(storedPwd(), "secret");
  EXPECT_EQ(requests("SS_Disconnect"), 1u);

  server_.Config(R"({"refuse": {}})");
  queue(1);
  check_->checkFiles();
  EXPECT_NE(storedPwd(), "secret");
  EXPECT_EQ(storedPwd(), serverPwd());
}

TEST_F(CheckTest, FailedLoginNeitherRotatesNorLogsOut) {
  editSettings([](ezjson::JsonMap& m) { (void)ezjson::SetString(m, "wrong", {"pwd"}); });
  testing_support::LogCapture log;
  queue(1);
  CheckReport report = check_->checkFiles();
  EXPECT_EQ(report.outcome, CheckReport::Outcome::kFailed);
  EXPECT_EQ(report.error.rfind("djfhkn gebdms: ", 0), 0u) << report.error;
  EXPECT_EQ(report.error.find("wrong"), std::string::npos) << "the status file never shows the password";
  ASSERT_EQ(log.With("djfhkn").size(), 1u) << log.All();
  EXPECT_NE(log.With("djfhkn")[0].find("djfhkn gebdms: "), std::string::npos);
  EXPECT_EQ(requests("SS_Disconnect"), 0u);
  EXPECT_EQ(requests("ADM_PA_Change_My_Password_Get_Empty"), 0u);
  EXPECT_EQ(requests("HL7_Socket_Document_Empty"), 0u);
}

TEST_F(CheckTest, ServerDownKeepsTheQueueUntilItIsBack) {
  editSettings([](ezjson::JsonMap& m) { (void)ezjson::SetString(m, "1", {"port"}); });
  testing_support::LogCapture log;
  queue(2);
  check_->checkFiles();
  EXPECT_EQ(log.With("djfhkn").size(), 1u) << log.All();

  editSettings([this](ezjson::JsonMap& m) { (void)ezjson::SetString(m, server_.Port(), {"port"}); });
  check_->checkFiles();
  std::vector<savedDoc> docs = savedDocs(server_);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].bytes, "MSH|^~\\&|1\n");
  EXPECT_EQ(docs[1].bytes, "MSH|^~\\&|2\n");
}

TEST_F(CheckTest, NothingQueuedMeansNoLogin) {
  fs::create_directories(root_ / "port2575" / "files" / "batch000000001");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(check_->checkFiles().outcome, CheckReport::Outcome::kIdle);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "checking files\n");
  EXPECT_TRUE(server_.DocIds().empty());
}

TEST_F(CheckTest, APortWithoutFilesDirectoryStopsTheWholeCheck) {
  fs::create_directories(root_ / "port1");
  queue(1);
  testing_support::LogCapture log;
  CheckReport report = check_->checkFiles();
  EXPECT_EQ(report.outcome, CheckReport::Outcome::kFailed);
  EXPECT_EQ(report.error.rfind("uejdhi: jhsgsd: ", 0), 0u) << report.error;
  ASSERT_EQ(log.With("uejdhi").size(), 1u) << log.All();
  EXPECT_NE(log.With("uejdhi")[0].find(" uejdhi: jhsgsd: ksdjfk: fjjhi4: "), std::string::npos);
  EXPECT_TRUE(server_.DocIds().empty());
}

// A port fed as fast as it is delivered: the other port's messages go within one turn, and the
// progress keeps the status healthy although the check runs for longer than the alert period.
TEST_F(CheckTest, ABusyPortLetsTheOthersHaveTheirTurn) {
  using platform::testing::DiskOp;
  using std::chrono::seconds;
  constexpr auto kPerMessage = seconds(60);  // what the injected clock moves per delivered message
  constexpr auto kTurn = seconds(180);  // three messages: the quiet port needs one turn
  constexpr int kFed = 20;  // the feed ends, so that a check without turns ends too
  editSettings([](ezjson::JsonMap& m) { (void)ezjson::SetIface(m, ezjson::Number{"1"}, {"uploadWindow"}); });
  const fs::path quiet = root_ / "port2576" / "files" / "batch000000001";
  for (const char* name : {"msg000000001", "msg000000002", "msg000000003"}) {
    writeFile(quiet / name, std::string("MSH|^~\\&|quiet ") + name + "\n");
  }
  queue(5);  // port2575, the busy one, fed once more for each message delivered from it

  std::chrono::steady_clock::time_point clock;
  const StatusBook::TimePoint start(seconds(1'800'000'000));
  auto statusNow = [&] { return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.time_since_epoch()); };
  RelayState state;
  state.startedAt = state.lastSuccessAt = UnixSeconds(start);
  StatusBook book(state, AlertSink{});
  int64_t longestWithoutSuccess = 0;
  platform::testing::FaultyDisk disk(platform::RealDisk());
  disk.after = [&](DiskOp op, const fs::path& file) {
    if (op != DiskOp::kRemove) {
      return;
    }
    clock += kPerMessage;
    longestWithoutSuccess = std::max(longestWithoutSuccess, UnixSeconds(statusNow()) - book.state().lastSuccessAt);
    if (file.string().find("port2575") != std::string::npos && queued_ < kFed) {
      queue(1);
    }
  };
  UploadCheckOptions options;
  options.delivery.turn = kTurn;
  options.delivery.now = [&] { return clock; };
  options.progress = [&](const CheckReport& r) { book.checked(r, statusNow(), minutes(15)); };
  UploadCheck check(root_, *store_, PasswordRotation(hours(24), [this] { return now_; }), disk,
                    std::move(options));

  CheckReport report = check.checkFiles();
  EXPECT_EQ(report.outcome, CheckReport::Outcome::kDelivered) << report.error;
  EXPECT_EQ(report.delivered, kFed + 3);
  std::vector<std::string> order;
  for (const savedDoc& d : savedDocs(server_)) {
    order.push_back(d.bytes.substr(9));
  }
  const auto firstQuiet = std::find(order.begin(), order.end(), "quiet msg000000001\n");
  ASSERT_NE(firstQuiet, order.end());
  EXPECT_EQ(firstQuiet - order.begin(), kTurn / kPerMessage) << "after the busy port's first turn";
  EXPECT_EQ(*(firstQuiet + 1), "quiet msg000000002\n");
  EXPECT_EQ(*(firstQuiet + 2), "quiet msg000000003\n");
  EXPECT_EQ(order.back(), std::to_string(kFed) + "\n") << "the busy port's own order is kept";
  EXPECT_GT(clock.time_since_epoch(), minutes(15)) << "the check outlasts the alert period";
  EXPECT_LE(longestWithoutSuccess, std::chrono::duration_cast<seconds>(2 * kTurn).count());
  EXPECT_EQ(book.state().delivered, report.delivered);
}

// The server is asked to change the password only once the new one is in the settings file; a
// save that keeps failing is tried again at every check, and the password is never logged.
TEST_F(CheckTest, AnUnsavableNewPasswordNeverReachesTheServer) {
  auto cached = NewSettings(platform::RealDisk(), settingsFile_, {.reloadAfter = hours(1)});
  cached->GetMap();
  // A directory in the file's place makes every save fail, even for root.
  fs::remove(settingsFile_);
  writeFile(settingsFile_ / "blocker", "x");
  UploadCheck check(root_, *cached, PasswordRotation(hours(24), [this] { return now_; }), platform::RealDisk());
  testing_support::LogCapture log;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    queue(1);
    check.checkFiles();
    EXPECT_EQ(log.With("pn4kzt").size(), static_cast<size_t>(attempt)) << log.All();
  }
  EXPECT_EQ(requests("ADM_PA_Change_Password"), 0u);
  EXPECT_EQ(serverPwd(), "secret");
  const std::string unsaved = ezjson::GetString(cached->GetMap(), {"pwdNext"}).first;
  ASSERT_FALSE(unsaved.empty()) << "the store keeps the unsaved map in memory";
  EXPECT_EQ(log.All().find(unsaved), std::string::npos) << log.All();

  fs::remove_all(settingsFile_);
  queue(1);
  check.checkFiles();
  EXPECT_EQ(serverPwd(), unsaved);
  EXPECT_EQ(storedPwd(), unsaved);
  EXPECT_EQ(log.All().find(unsaved), std::string::npos) << log.All();
}

// Each save of a rotation failing at each of its disk steps, then a restart on a sound disk: the
// server is asked only after "pwdNext" was saved, and the restarted relay logs in and ends with
// the server's password as "pwd". A failed second save leaves the file as a crash between the
// server's change and the save would.
TEST_F(CheckTest, FailingDiskAtEachStepOfARotation) {
  using platform::testing::DiskOp;
  const struct {
    DiskOp op;
    int save;  // 1: "pwdNext" before the server is asked; 2: "pwd" after it accepted
  } cases[] = {
      {DiskOp::kWrite, 1}, {DiskOp::kFlushFiles, 1}, {DiskOp::kRename, 1}, {DiskOp::kFlushDirectory, 1},
      {DiskOp::kWrite, 2}, {DiskOp::kFlushFiles, 2}, {DiskOp::kRename, 2}, {DiskOp::kFlushDirectory, 2},
  };
  auto stored = [this](const char* key) {
    return ezjson::GetString(ezjson::DecodeStr(readFile(settingsFile_)).first, {key});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::testing::DiskOpName(c.op)) + " of save " + std::to_string(c.save));
    server_.Config(R"({"users": {"relay": "secret"}})");
    writeSettings(settingsFile_, accountSettings(server_.Port()));
    testing_support::LogCapture log;
    {
      platform::testing::FaultyDisk disk(platform::RealDisk());
      auto store = NewSettings(disk, settingsFile_, {.reloadAfter = std::chrono::seconds(-1)});
      store->GetMap();
      disk.FailNth(c.op, c.save);
      UploadCheck check(root_, *store, PasswordRotation(hours(24), [this] { return now_; }), platform::RealDisk());
      queue(1);
      EXPECT_EQ(check.checkFiles().delivered, 1);
    }
    EXPECT_EQ(serverPwd() != "secret", c.save == 2) << "the server is asked only once pwdNext is saved";
    const std::vector<std::string> seen = {serverPwd(), stored("pwdNext").first};

    auto restarted = NewSettings(platform::RealDisk(), settingsFile_, {.reloadAfter = std::chrono::seconds(-1)});
    UploadCheck check(root_, *restarted, PasswordRotation(hours(24), [this] { return now_; }), platform::RealDisk());
    queue(1);
    CheckReport report = check.checkFiles();
    EXPECT_EQ(report.outcome, CheckReport::Outcome::kDelivered) << report.error;
    EXPECT_EQ(report.delivered, 1);
    EXPECT_EQ(stored("pwd").first, serverPwd());
    EXPECT_TRUE(stored("pwdNext").second) << readFile(settingsFile_);
    for (const std::string& pwd : {seen[0], seen[1], serverPwd()}) {
      EXPECT_TRUE(pwd.empty() || log.All().find(pwd) == std::string::npos) << log.All();
    }
  }
}

// What a crash in a rotation leaves: "pwdNext" saved, and the server holding either password.
// The next start logs in, and its rotation ends with the server's password as "pwd".
TEST_F(CheckTest, AStartAfterACrashInARotationLogsIn) {
  constexpr char kNext[] = "N3xt$^!241KLMzxq";
  const struct {
    const char* serverHas;
    const char* wantPwd;  // nullptr: a new one
  } cases[] = {
      {"secret", kNext},  // the crash came before the server was asked: the waiting one is used
      {kNext, nullptr},   // the crash came after the server's change: the login takes pwdNext
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverHas);
    server_.Config(std::string(R"({"users": {"relay": ")") + c.serverHas + R"("}})");
    editSettings([&](ezjson::JsonMap& m) {
      (void)ezjson::SetString(m, "secret", {"pwd"});
      (void)ezjson::SetString(m, kNext, {"pwdNext"});
    });
    UploadCheck check(root_, *store_, PasswordRotation(hours(24), [this] { return now_; }), platform::RealDisk());
    queue(1);
    CheckReport report = check.checkFiles();
    EXPECT_EQ(report.outcome, CheckReport::Outcome::kDelivered) << report.error;
    EXPECT_EQ(storedPwd(), serverPwd());
    if (c.wantPwd) {
      EXPECT_EQ(storedPwd(), c.wantPwd);
    }
    EXPECT_EQ(readFile(settingsFile_).find("pwdNext"), std::string::npos) << readFile(settingsFile_);
  }
}

}  // namespace
}  // namespace mllp

namespace mllp {
namespace {

// A message the server keeps refusing stops its port: each check names it as the port's head with
// its control id and the failures counted since the relay started, and forgets it once it is gone.
TEST_F(CheckTest, TheMessageAPortWaitsBehindIsNamedWithItsAttempts) {
  auto journal = std::make_shared<journal::testing::RecordingJournal>();
  UploadCheckOptions options;
  options.delivery.journal = journal;
  check_ = std::make_unique<UploadCheck>(root_, *store_, PasswordRotation(hours(24), [this] { return now_; }),
                                         platform::RealDisk(), options);
  writeFile(root_ / "port2575" / "files" / "batch000000001" / "msg000000001",
            "MSH|^~\\&|LAB|NORTH|HIS|MAIN|20261218||ORU^R01|CTRL-77|P|2.5\r");
  queued_ = 1;
  server_.Config(R"({"refuse": {"hl7Add": "unknown patient"}})");
  const auto before = UnixSeconds(std::chrono::system_clock::now());
  for (int64_t attempt = 1; attempt <= 2; ++attempt) {
    CheckReport report = check_->checkFiles();
    ASSERT_EQ(report.stuckByPort.count("port2575"), 1u) << attempt;
    const StuckHead& head = report.stuckByPort.at("port2575");
    EXPECT_EQ(head.file, "batch000000001/msg000000001");
    EXPECT_EQ(head.controlId, "CTRL-77");
    EXPECT_EQ(head.attempts, attempt);
    EXPECT_GE(head.firstFailedAt, before);
    EXPECT_EQ(head.lastError, "kjtde: unable to save doc: unknown patient");
  }
  // Held (or removed by hand): the next check has no head to name, and a message stored later
  // under another name starts with no failures counted.
  fs::remove(root_ / "port2575" / "files" / "batch000000001" / "msg000000001");
  queue(2);
  server_.Config(R"({"refuse": {}})");
  CheckReport report = check_->checkFiles();
  EXPECT_TRUE(report.stuckByPort.empty());
  EXPECT_EQ(report.delivered, 2);

  // The journal has each failed attempt, numbered, and each delivery, with the control id.
  const auto failed = journal->Of<journal::Failed>();
  ASSERT_EQ(failed.size(), 2u);
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(failed[i].port, "port2575");
    EXPECT_EQ(failed[i].file, "batch000000001/msg000000001");
    EXPECT_EQ(failed[i].controlId, "CTRL-77");
    EXPECT_EQ(failed[i].error, "kjtde: unable to save doc: unknown patient");
    EXPECT_EQ(failed[i].attempt, i + 1);
  }
  const auto delivered = journal->Of<journal::Delivered>();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].port, "port2575");
  EXPECT_TRUE(delivered[0].file.starts_with("batch"));
  EXPECT_GE(delivered[0].answerMs, 0);
}

}  // namespace
}  // namespace mllp
