/*
 * Runs GatherStatus and both printers over a real temporary relay root, with the clock, the
 * settings and the liveness answer replaced by fixed ones. File times and status times are all set
 * relative to kNow, so ages come out exact and no test depends on when it runs. The usual path is
 * writeState, which puts a status file in the root, then gather, which builds the report, then
 * checks on the report, its text or its JSON.
 */
#include "ks_hl7socket/commands/status_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud/ezjson/ezjson.h"
#include "testing/tempdir.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// The one "now" of these tests, in Unix seconds: gather() hands it out as the clock, and the
// stored times are counted back from it.
constexpr int64_t kNow = 1'800'000'000;

void storeMessage(const fs::path& batch, const std::string& name, int64_t ageSeconds) {
  fs::create_directories(batch);
  // The stream is a temporary that closes at the end of this statement, so the write is finished
  // before the time is set below. A stream still open could write later and replace the chosen
  // time.
  std::ofstream(batch / name) << "MSH|^~\\&|";
  const auto at = std::chrono::system_clock::time_point(seconds(kNow - ageSeconds));
  // The modification time is what the report takes as the message's age: 600 here becomes an
  // oldestAt of kNow - 600.
  fs::last_write_time(batch / name, std::chrono::file_clock::from_sys(at));
}

// A relay root with three messages queued on port 2575 (the oldest 10 minutes old) and one held
// there, an empty newest batch, and an idle default port.
class StatusCommandTest : public ::testing::Test {
 protected:
  StatusCommandTest() : root_(dir_.path() / "mllp") {
    storeMessage(root_ / "port2575" / "files" / "batch000000001", "msg000000001", 600);
    storeMessage(root_ / "port2575" / "files" / "batch000000001", "msg000000002", 30);
    storeMessage(root_ / "port2575" / "files" / "batch000000003", "msg000000001", 5);
    // Older than anything queued, 900 s against 600 s, so a report that mixed held messages in
    // would show the wrong oldest time as well as the wrong count.
    storeMessage(root_ / "port2575" / "held" / "batch000000002", "msg000000007", 900);
    // Batches without messages must not be counted: port2575 has three batch directories but
    // reports 2, and port5932 has one and reports 0. The logs directory made below must not show
    // up as a port.
    fs::create_directories(root_ / "port2575" / "files" / "batch000000004");
    fs::create_directories(root_ / "port5932" / "files" / "batch000000001");
    fs::create_directories(root_ / "logs");
  }

  StatusReport gather(bool running, const errs::Error& settingsErr = errs::Error()) {
    StatusSources sources;
    // Copies the error, so the function does not depend on the caller's argument. With an error it
    // returns no settings at all; without one it returns the defaults, whose alert period is the
    // 15 minutes the tests expect.
    sources.readSettings = [settingsErr](const fs::path&) -> errs::Result<ezjson::JsonMap> {
      return {settingsErr ? nullptr : mllp::defaultSettings(), settingsErr};
    };
    // Puts the pid from the state it is given into its answer. Seeing "process 321" in the output
    // therefore shows that the status file was read first and passed on.
    sources.liveness = [running](const std::optional<mllp::RelayState>& relay) {
      return Liveness{running, relay ? "process " + std::to_string(relay->pid) : "never started"};
    };
    sources.now = [] { return std::chrono::system_clock::time_point(seconds(kNow)); };
    return GatherStatus(root_, platform::RealDisk(), sources);
  }

  // The last check is always 10 s old; the argument sets how long ago one last succeeded. With 10
  // the last check was itself the success and reads "ok", with more it reads "failed". The
  // function must return void because ASSERT_FALSE leaves it with a plain return.
  void writeState(int64_t lastSuccessAgo) {
    mllp::RelayState s;
    s.pid = 321;
    s.version = "9.8.7";
    s.startedAt = kNow - 3600;
    s.received = 7;
    s.delivered = 4;
    s.lastCheckAt = kNow - 10;
    s.lastCheckResult = lastSuccessAgo <= 10 ? "ok" : "failed";
    s.lastSuccessAt = kNow - lastSuccessAgo;
    s.lastError = "djfhkn gebdms: login refused";
    ASSERT_FALSE(mllp::WriteStatusFile(platform::RealDisk(), root_ / mllp::kStatusFileName, s));
  }

  testing_support::TempDir dir_;
  fs::path root_;
};

TEST_F(StatusCommandTest, CountsTheQueuePerPort) {
  StatusReport r = gather(true);
  ASSERT_EQ(r.ports.size(), 2u);
  EXPECT_EQ(r.ports[0].name, "port2575");
  EXPECT_EQ(r.ports[0].queued, 3);
  EXPECT_EQ(r.ports[0].batches, 2);
  EXPECT_EQ(r.ports[0].oldestAt, kNow - 600) << "a held message counted as queued";
  EXPECT_EQ(r.ports[0].held, 1);
  EXPECT_EQ(r.ports[1].name, "port5932");
  EXPECT_EQ(r.ports[1].queued, 0);
  EXPECT_EQ(r.ports[1].oldestAt, 0);
}

// The alert needs both queued messages and a success older than the period: 14 minutes stays under
// 15, 20 goes over, and 20 with an empty queue is still healthy.
TEST_F(StatusCommandTest, Verdicts) {
  struct Case {
    const char* name;
    bool running;
    int64_t lastSuccessAgo;  // -1: no status file
    bool emptyQueue;
    const char* settingsErr;  // nullptr: the settings read
    int wantExit;
    std::vector<std::string> wantProblemStarts;
  } cases[] = {
      {"running, delivering", true, 10, false, nullptr, 0, {}},
      {"running, failing shorter than the period", true, 14 * 60, false, nullptr, 0, {}},
      {"running, failing longer than the period", true, 20 * 60, false, nullptr, 1,
       {"3 messages queued and no upload check has succeeded for 20 minutes (alert period 15 minutes)"}},
      {"failing long with nothing queued", true, 20 * 60, true, nullptr, 0, {}},
      {"stopped", false, 10, false, nullptr, 1, {"the relay is not running"}},
      {"never started", false, -1, false, nullptr, 1, {"the relay is not running"}},
      {"settings unreadable, the queue and status still told", true, 10, false,
       "open mllp/conninfo.json: Permission denied", 1,
       {"the settings cannot be read (open mllp/conninfo.json: Permission denied): run status from an elevated "
        "prompt or as the relay's account"}},
  };
  for (const Case& c : cases) {
    // Removes the file of the case before, so that a case with -1 really has none.
    fs::remove(root_ / mllp::kStatusFileName);
    if (c.lastSuccessAgo >= 0) {
      writeState(c.lastSuccessAgo);
    }
    if (c.emptyQueue) {
      // Not undone: the cases after this one also run without port2575. A new case that needs
      // queued messages has to stand above it in the table.
      fs::remove_all(root_ / "port2575");
    }
    StatusReport r = gather(c.running, c.settingsErr ? errs::Error::New(c.settingsErr) : errs::Error());
    EXPECT_EQ(StatusExitCode(r), c.wantExit) << c.name;
    EXPECT_EQ(r.relay.has_value(), c.lastSuccessAgo >= 0) << c.name;
    // Compares the full list, so the texts must match to the end and an extra problem fails the
    // case too.
    EXPECT_EQ(r.problems, c.wantProblemStarts) << c.name;
  }
}

TEST_F(StatusCommandTest, TextAndJson) {
  writeState(20 * 60);
  StatusReport r = gather(true);
  std::ostringstream text;
  PrintStatus(r, text);
  // The last success is 20 minutes old with messages waiting, hence "degraded". The oldest message
  // is 600 s old, which the text turns into 600 / 60 = 10 min.
  for (const char* want : {"ks_hl7socket: degraded\n", "relay: running (process 321)\n", "version: 9.8.7\n",
                           "since start: 7 received, 4 delivered\n", "last error: djfhkn gebdms: login refused\n",
                           "port2575: 3 queued in 2 batches, oldest 10 min, 1 held\n", "port5932: 0 queued in 0 batches\n",
                           "problem: 3 messages queued"}) {
    EXPECT_NE(text.str().find(want), std::string::npos) << want << " in\n" << text.str();
  }
  std::ostringstream json;
  PrintStatusJson(r, json);
  auto [m, err] = ezjson::DecodeStr(json.str());
  ASSERT_FALSE(err) << json.str();
  EXPECT_EQ(ezjson::GetString(m, {"health"}).first, "degraded");
  EXPECT_EQ(ezjson::GetBool(m, {"relay", "running"}).first, true);
  EXPECT_EQ(ezjson::GetInt(m, {"relay", "received"}).first, 7);
  EXPECT_EQ(ezjson::GetString(m, {"relay", "lastCheckResult"}).first, "failed");
  EXPECT_EQ(ezjson::GetInt(m, {"alertPeriodMinutes"}).first, 15);
  auto [ports, portsErr] = ezjson::GetArrayOfMaps(m, {"ports"});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ezjson::GetInt(ports[0], {"queued"}).first, 3);
  // JSON gives the age in plain seconds, where the text rounds it to a unit.
  EXPECT_EQ(ezjson::GetInt(ports[0], {"oldestAgeSeconds"}).first, 600);
  EXPECT_EQ(ezjson::GetInt(ports[0], {"held"}).first, 1);
  EXPECT_EQ(ezjson::GetInt(ports[1], {"held"}).first, 0);
}

// The relay's last check found port 2575's first message refused again: status names it, with
// the attempts since the relay started, for an operator to hold; an emptied queue names nothing.
TEST_F(StatusCommandTest, TheMessageAPortWaitsBehindIsNamed) {
  mllp::RelayState s;
  s.pid = 321;
  s.startedAt = kNow - 3600;
  s.lastCheckAt = kNow - 10;
  // The values are, in order, the file, its control id, the time of the first failure, the number
  // of attempts and the last error, as the JSON checks below read them back.
  s.stuck["port2575"] = {"batch000000001/msg000000001", "CTRL-77", kNow - 1200, 9,
                         "kjtde: unable to save doc: unknown patient"};
  // Port 5932 has nothing queued, so GatherStatus must drop this entry although the status file
  // holds it.
  s.stuck["port5932"] = {"batch000000001/msg000000003", "", kNow - 60, 1, "gone since"};
  ASSERT_FALSE(mllp::WriteStatusFile(platform::RealDisk(), root_ / mllp::kStatusFileName, s));
  StatusReport r = gather(true);

  std::ostringstream text;
  PrintStatus(r, text);
  // The match ends at "since " and the next one starts at the colon behind the time, so the format
  // of the time is not tied down here.
  EXPECT_NE(text.str().find("port2575: waits behind batch000000001/msg000000001 (control id CTRL-77), failed 9 times "
                            "since "),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(": kjtde: unable to save doc: unknown patient\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("port5932: waits"), std::string::npos) << "named for a port with nothing queued";

  std::ostringstream json;
  PrintStatusJson(r, json);
  auto [m, err] = ezjson::DecodeStr(json.str());
  auto [ports, portsErr] = ezjson::GetArrayOfMaps(m, {"ports"});
  ASSERT_EQ(ports.size(), 2u) << json.str();
  EXPECT_EQ(ezjson::GetString(ports[0], {"stuck", "file"}).first, "batch000000001/msg000000001");
  EXPECT_EQ(ezjson::GetString(ports[0], {"stuck", "controlId"}).first, "CTRL-77");
  EXPECT_EQ(ezjson::GetInt(ports[0], {"stuck", "attempts"}).first, 9);
  EXPECT_EQ(ezjson::GetInt(ports[0], {"stuck", "firstFailedAt"}).first, kNow - 1200);
  EXPECT_EQ(ezjson::GetString(ports[0], {"stuck", "lastError"}).first, "kjtde: unable to save doc: unknown patient");
  // The second half is the lookup's error: the port's object must have no "stuck" map, not an
  // empty one.
  EXPECT_TRUE(ezjson::GetMap(ports[1], {"stuck"}).second);
}

}  // namespace
}  // namespace ks_hl7socket
