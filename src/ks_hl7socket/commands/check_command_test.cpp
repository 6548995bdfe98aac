/*
 * Tests the checks through RunChecks on a temporary relay root, and the printers and the exit
 * status on lines made by hand. The fixture prepares a root with one port directory on the real
 * disk; a test then alters env_ or writes conninfo.json, and calls run() last, which reads both.
 * Because run() goes through the whole set of checks, the server checks run too, so the settings
 * name this machine and no outside server is asked.
 */
#include "ks_hl7socket/commands/check_command.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <map>
#include <sstream>

#include "ks6api/testing/fake_server.h"
#include "platform/testing/fake_disks.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

// A port nothing listens on now, so the check's probe of it disturbs no other test.
uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the system choose an unused port. The acceptor closes on return, so the number is
  // no longer held when the check opens it.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return acceptor.local_endpoint().port();
}

// A relay root with one port and the settings `extra` adds to a good account on `host`:`port`.
class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    env_.root = dir_.path() / "mllp";
    env_.disk = &platform::RealDisk();
    // A fixed answer in place of RealLiveness, so the tests do not look for a relay running on the
    // test machine.
    env_.liveness = [](const std::optional<mllp::RelayState>&) { return Liveness{}; };
    // Without a port directory the check would fall back to the default port, which may be in use
    // on the test machine. The `files` directory inside is what the queue directory check looks
    // for.
    fs::create_directories(env_.root / ("port" + std::to_string(freePort())) / "files");
  }

  // `extra` is pasted in just before the closing brace, so when it is not empty it must start with
  // a comma, as in `, "uploadWindow": 8`. The host and port go in unescaped.
  void writeSettings(const std::string& host, const std::string& port, bool tls, const std::string& extra = "") {
    writeFile(env_.root / "conninfo.json", R"({"user": "relay", "pwd": "secret", "domain": "", "host": ")" + host +
                                               R"(", "useTls": )" + (tls ? "true" : "false") + R"(, "port": ")" + port +
                                               R"(", "prefix": "kestrane", "2faKey": "")" + extra + "}");
  }

  std::map<std::string, CheckLine> run() {
    std::map<std::string, CheckLine> byName;
    for (CheckLine& line : RunChecks(env_)) {
      // Keyed by name, so if two lines shared a name the later one would win.
      byName[line.name] = line;
    }
    return byName;
  }

  testing_support::TempDir dir_;
  CheckEnv env_;
};

TEST_F(CheckTest, ARootThatRefusesWritesFailsItsLine) {
  platform::testing::FaultyDisk disk(platform::RealDisk());
  // Only writes are refused: the root still exists, so the failure has to come from the probe file
  // and not from a missing directory.
  disk.refuse = [](platform::testing::DiskOp op, const fs::path&) { return op == platform::testing::DiskOp::kWrite; };
  env_.disk = &disk;
  writeSettings("127.0.0.1", "1", false);
  auto lines = run();
  EXPECT_EQ(lines["relay root"].result, CheckResult::kFail);
  EXPECT_NE(lines["relay root"].text.find("is not writable"), std::string::npos) << lines["relay root"].text;
  EXPECT_NE(lines["relay root"].advice, "");
}

// Each case adds one optional key to an account that is otherwise complete, so a warning can only
// come from that key. The unusable ones have either a wrong type, such as "4" or 1.5 for a whole
// number, or a value out of range, such as 33 for uploadWindow. A bad option is expected to warn,
// not to fail.
TEST_F(CheckTest, OptionalKeysAreJudgedByTheRelaysOwnRules) {
  struct Case {
    const char* setting;
    bool usable;
  };
  const Case cases[] = {
      {R"("uploadWindow": 8)", true},
      {R"("uploadWindow": 33)", false},
      {R"("uploadWindow": "4")", false},
      {R"("maxConnections": 5)", true},
      {R"("maxConnections": -1)", false},
      {R"("maxConnections": 1000)", true},
      {R"("alertPeriodMinutes": 0)", false},
      {R"("alertPeriodMinutes": 15)", true},
      {R"("messageDeadlineSeconds": 600)", true},
      {R"("messageDeadlineSeconds": 0)", false},
      {R"("maxMessageBytes": 1024)", true},
      {R"("maxMessageBytes": 1.5)", false},
      {R"("flushEachFile": false)", true},
      {R"("flushEachFile": "yes")", false},
      {R"("passwordSuffix": "$^!241KLMzxq")", true},
      {R"("passwordSuffix": "short")", false},
      {R"("mllpStartBytes": [11])", true},
      {R"("mllpEndBytes": "28,13")", false},
      {R"("skipAck": false)", true},
      {R"("logAck": "true")", false},
      {R"("journalDays": 3651)", false},
      {R"("statusToken": 5)", false},
  };
  for (const Case& c : cases) {
    // The cases share one expectation, so the trace is what tells which setting broke it.
    SCOPED_TRACE(c.setting);
    writeSettings("127.0.0.1", "1", false, std::string(", ") + c.setting);
    // Taken as a copy, since the map that run() returns is gone at the end of this statement.
    const CheckLine line = run()["settings options"];
    EXPECT_EQ(line.result, c.usable ? CheckResult::kOk : CheckResult::kWarn) << line.text;
  }
}

TEST_F(CheckTest, AServerCertificateForAnotherNameIsNamedSo) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows client trusts only the system's store";
#endif
  ks6api_testing::FakeServer server("{}", true);
  ASSERT_TRUE(server.Ready());
  // The server's certificate is trusted here but made for 127.0.0.1 only.
  env_.http.extraCaFile = server.CaFile();
  // localhost reaches the same server under a name its certificate lacks, so the address check
  // passes and the name alone makes the API check fail.
  writeSettings("localhost", server.Port(), true);
  auto lines = run();
  EXPECT_EQ(lines["server address"].result, CheckResult::kOk) << lines["server address"].text;
  EXPECT_EQ(lines["server api"].result, CheckResult::kFail);
  EXPECT_NE(lines["server api"].text.find("for another name than `host`"), std::string::npos)
      << lines["server api"].text;
  EXPECT_EQ(lines["login"].result, CheckResult::kSkipped);
}

// The warning has advice and so gets the arrow; the skipped line has none and ends after its text.
// A warning and a skip together still exit with 0, and adding one failure makes it 1.
TEST(CheckOutput, OneLinePerCheckASummaryAndTheExitStatus) {
  const std::vector<CheckLine> lines = {
      {"clock", CheckResult::kWarn, "this machine's clock is 40 s ahead of the server's", "set it back"},
      {"login", CheckResult::kSkipped, "the API does not answer", ""},
  };
  std::ostringstream text;
  PrintChecks(lines, text);
  EXPECT_EQ(text.str(),
            "[warn] clock: this machine's clock is 40 s ahead of the server's -> set it back\n"
            "[skip] login: the API does not answer\n"
            "check: 0 ok, 1 warnings, 0 failed, 1 skipped\n");
  EXPECT_EQ(CheckExitCode(lines), 0);
  std::vector<CheckLine> failed = lines;
  failed.push_back({"port 2575", CheckResult::kFail, "taken", "stop it"});
  EXPECT_EQ(CheckExitCode(failed), 1);
  std::ostringstream json;
  PrintChecksJson(failed, json);
  // The JSON is parsed back instead of compared as text, so the order of the keys does not matter.
  // The checks do keep the order of the lines, hence index 2 for the failure added last.
  auto [m, err] = ezjson::DecodeStr(json.str());
  ASSERT_FALSE(err) << json.str();
  auto [checks, listErr] = ezjson::GetArrayOfMaps(m, {"checks"});
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(ezjson::GetString(checks[2], {"result"}).first, "fail");
  EXPECT_EQ(ezjson::GetString(checks[2], {"advice"}).first, "stop it");
  EXPECT_EQ(ezjson::GetInt(m, {"summary", "skipped"}).first, 1);
}

}  // namespace
}  // namespace ks_hl7socket
