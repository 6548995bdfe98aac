/*
 * Tests installing, removing, starting and controlling the service, and filling in its recovery
 * actions, against an in-memory service manager. The fixture gives a ServiceSystem hooks that hand
 * out FakeManager and FakeService objects; both work on one FakeScm, which holds the scripted
 * answers and logs the calls in order. A test sets up that state, runs an operation, then compares
 * error texts, logged calls and recorded values. Time is simulated: a sleep only moves the
 * fixture's clock, so ten-second timeouts need no real waiting.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "ks_hl7socket/install.h"
#include "ks_hl7socket/manage.h"
#include "testing/tempdir.h"

namespace ks_hl7socket {
namespace {

using platform::ServiceStatus;

ServiceStatus State(uint32_t state) {
  ServiceStatus s;
  s.state = state;
  return s;
}

// The service manager's side as the operations see it; counts the handles left open.
struct FakeScm {
  // Set by Create and cleared by a successful Delete; Open fails while it is false.
  bool installed = false;
  platform::ServiceConfig created;
  std::deque<errs::Result<ServiceStatus>> queries;  // answered in order
  // A stop still pending by default, so a caller waiting for "stopped" has to go on to Query.
  errs::Result<ServiceStatus> controlReply{State(platform::kServiceStopPending), errs::Error()};
  // An empty error lets the matching call succeed; a test fills in the one that should fail.
  errs::Error connectErr, createErr, startErr, deleteErr, sourceErr, removeSourceErr, recoveryErr;
  platform::FailureActions recovery;
  // One entry for each call, some with their argument, such as "control 1" or "sleep 300". Tests
  // compare and count these by exact text, so a changed wording here breaks them.
  std::vector<std::string> calls;
  int openHandles = 0;
  platform::ManagerAccess managerAccess = platform::ManagerAccess::kOpen;  // of the last connection
  uint32_t openRights = 0;                                                 // of the last Open
};

// Refers to the shared state instead of copying it, so what is done through one handle is seen by
// later handles and by the test. Construction and destruction keep the count of open handles.
class FakeService : public platform::Service {
 public:
  explicit FakeService(FakeScm& scm) : scm_(scm) { ++scm_.openHandles; }
  ~FakeService() override { --scm_.openHandles; }

  errs::Result<ServiceStatus> Query() override {
    scm_.calls.push_back("query");
    // A query nobody scripted fails, so an operation that asks for the state unexpectedly does not
    // get a plausible answer.
    if (scm_.queries.empty()) {
      return {ServiceStatus{}, errs::Error::New("no answer")};
    }
    auto answer = scm_.queries.front();
    // The last answer stays in the queue and is repeated: a script of 4, 3 answers 4 once and 3
    // from then on. That lets a short script drive a wait to its timeout.
    if (scm_.queries.size() > 1) {
      scm_.queries.pop_front();
    }
    return answer;
  }
  errs::Result<ServiceStatus> Control(uint32_t code) override {
    scm_.calls.push_back("control " + std::to_string(code));
    return scm_.controlReply;
  }
  errs::Error Start() override {
    scm_.calls.push_back("start");
    return scm_.startErr;
  }
  errs::Error Delete() override {
    scm_.calls.push_back("delete");
    // A refused delete leaves the service installed.
    if (!scm_.deleteErr) {
      scm_.installed = false;
    }
    return scm_.deleteErr;
  }
  errs::Result<platform::FailureActions> QueryFailureActions() override {
    scm_.calls.push_back("query recovery");
    return {scm_.recovery, errs::Error()};
  }
  errs::Error SetFailureActions(const platform::FailureActions& actions) override {
    scm_.calls.push_back("recovery");
    // Stored even when the call is set to fail, so a test can see what was asked for in a refused
    // attempt.
    scm_.recovery = actions;
    return scm_.recoveryErr;
  }

 private:
  FakeScm& scm_;
};

class FakeManager : public platform::ServiceManager {
 public:
  explicit FakeManager(FakeScm& scm) : scm_(scm) { ++scm_.openHandles; }
  ~FakeManager() override { --scm_.openHandles; }

  errs::Result<std::unique_ptr<platform::Service>> Open(const std::string& name, uint32_t rights) override {
    scm_.calls.push_back("open " + name);
    // Noted before the check for an installed service, so the rights can be tested for an open
    // that fails too.
    scm_.openRights = rights;
    if (!scm_.installed) {
      return {nullptr, errs::Error::New("The specified service does not exist as an installed service.")};
    }
    return {std::make_unique<FakeService>(scm_), errs::Error()};
  }
  errs::Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceConfig& config) override {
    scm_.calls.push_back("create");
    // A refused creation leaves `installed` and `created` as they were.
    if (scm_.createErr) {
      return {nullptr, scm_.createErr};
    }
    scm_.installed = true;
    scm_.created = config;
    return {std::make_unique<FakeService>(scm_), errs::Error()};
  }

 private:
  FakeScm& scm_;
};

class ScmTest : public ::testing::Test {
 protected:
  ScmTest() {
    // The file has an extension and sys_.program has none, so an install in these tests depends on
    // the lookup that adds ".exe".
    std::ofstream(dir_.path() / "prog.exe") << "MZ";
    sys_.program = dir_.path() / "prog";
    sys_.connect = [this](platform::ManagerAccess access) -> errs::Result<std::unique_ptr<platform::ServiceManager>> {
      scm_.calls.push_back("connect");
      scm_.managerAccess = access;
      if (scm_.connectErr) {
        return {nullptr, scm_.connectErr};
      }
      return {std::make_unique<FakeManager>(scm_), errs::Error()};
    };
    sys_.installEventSource = [this](const std::string& name, const std::string& file, bool expandable,
                                     uint32_t types) {
      scm_.calls.push_back("source " + name + " " + file + " " + (expandable ? "expand" : "plain") + " " +
                           std::to_string(types));
      return scm_.sourceErr;
    };
    sys_.removeEventSource = [this](const std::string& name) {
      scm_.calls.push_back("unsource " + name);
      return scm_.removeSourceErr;
    };
    sys_.say = [this](const std::string& line) { said_.push_back(line); };
    sys_.now = [this] { return clock_; };
    sys_.sleep = [this](std::chrono::milliseconds d) {
      scm_.calls.push_back("sleep " + std::to_string(d.count()));
      // Moving the clock by exactly the time asked for makes the number of polls predictable: 34
      // sleeps of 300 ms reach 10200 ms, the first step past a 10 s limit.
      clock_ += d;
    };
  }
  // Runs after the test body, when each operation should have released its handles. A fresh
  // FakeScm puts the count back to zero, so assign one only while no handle is open.
  ~ScmTest() override { EXPECT_EQ(scm_.openHandles, 0) << "a handle was left open"; }

  testing_support::TempDir dir_;
  FakeScm scm_;
  ServiceSystem sys_;
  // This and clock_ lie outside FakeScm, so replacing scm_ neither empties the one nor rewinds the
  // other. Wait deadlines are counted from the current time, so a clock already moved on does not
  // shorten them.
  std::vector<std::string> said_;
  std::chrono::steady_clock::time_point clock_;
};

TEST_F(ScmTest, ExePathRules) {
  std::filesystem::create_directory(dir_.path() / "folder");
  // "folder" exists under its own name and is refused as it stands, while "tool" has no entry of
  // its own and is refused by way of "tool.exe".
  std::filesystem::create_directory(dir_.path() / "tool.exe");
  const std::string base = dir_.path().string();
  const std::string sep(1, std::filesystem::path::preferred_separator);
  struct Case {
    std::string argv0;
    std::string want;       // the path found, or
    std::string wantError;  // a text the error holds
  } cases[] = {
      {base + sep + "prog", base + sep + "prog.exe", ""},
      {base + sep + "prog.exe", base + sep + "prog.exe", ""},
      {base + sep + "folder", "", base + sep + "folder is directory"},
      {base + sep + "tool", "", base + sep + "tool.exe is directory"},
      {base + sep + "missing", "", base + sep + "missing"},
      {base + sep + "missing.bin", "", base + sep + "missing.bin"},
  };
  for (const Case& c : cases) {
    auto [path, err] = exePath(c.argv0);
    EXPECT_EQ(path, c.want) << c.argv0;
    // An empty wantError is found in any text, so this line proves nothing for the good cases; the
    // next one does, wanting an error exactly when a text is given.
    EXPECT_NE(err.Text().find(c.wantError), std::string::npos) << c.argv0 << ": " << err.Text();
    EXPECT_EQ(static_cast<bool>(err), !c.wantError.empty()) << c.argv0;
  }
}

TEST_F(ScmTest, InstallCreatesTheServiceAndItsEventSource) {
  // An error converts to true when it holds a failure, so EXPECT_FALSE means the install
  // succeeded.
  EXPECT_FALSE(installService("ks_hl7socket", "Kestrane HL7 Socket Service", sys_));
  EXPECT_EQ(scm_.created.name, "ks_hl7socket");
  EXPECT_EQ(scm_.created.displayName, "Kestrane HL7 Socket Service");
  EXPECT_EQ(scm_.created.binaryPath, (dir_.path() / "prog.exe").string());
  EXPECT_EQ(scm_.created.startType, 2u);
  EXPECT_EQ(scm_.created.serviceType, 16u);
  EXPECT_EQ(scm_.created.errorControl, 0u);
  // The recovery actions are set last, after the event source, which puts the source call one
  // before the end of the log.
  EXPECT_EQ(scm_.calls[scm_.calls.size() - 2], "source ks_hl7socket %SystemRoot%\\System32\\EventCreate.exe expand 7");
  EXPECT_EQ(scm_.calls.back(), "recovery");
  using std::chrono::seconds;
  EXPECT_EQ(scm_.recovery.restartAfter, (std::vector<seconds>{seconds(5), seconds(30), seconds(60)}));
  EXPECT_EQ(scm_.recovery.resetAfter, seconds(86400));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("restarts it after 5 s, 30 s and 60 s"), std::string::npos) << said_[0];
}

TEST_F(ScmTest, RecoveryRefusedStillInstalls) {
  scm_.recoveryErr = errs::Error::New("Access is denied.");
  // Recovery actions that cannot be set do not undo the install: no error comes back, the service
  // stays, and the one line said carries the manager's refusal.
  EXPECT_FALSE(installService("ks_hl7socket", "d", sys_));
  EXPECT_TRUE(scm_.installed);
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "installed ks_hl7socket; its recovery actions could not be set: Access is denied.");
}

TEST_F(ScmTest, InstallFailures) {
  // The existing service is found by opening it, so Create must not be reached.
  scm_.installed = true;
  EXPECT_EQ(installService("ks_hl7socket", "d", sys_).Text(), "service ks_hl7socket already exists");
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "create"), 0);

  scm_ = FakeScm();
  // The source is made once the service exists, so this failure has to be rolled back; the fake
  // clears `installed` only through Delete.
  scm_.sourceErr = errs::Error::New("ks_hl7socket registry key already exists");
  EXPECT_EQ(installService("ks_hl7socket", "d", sys_).Text(),
            "SetupEventLogSource() failed: ks_hl7socket registry key already exists");
  EXPECT_FALSE(scm_.installed) << "the new service must be deleted again";

  scm_ = FakeScm();
  scm_.createErr = errs::Error::New("Access is denied.");
  EXPECT_EQ(installService("ks_hl7socket", "d", sys_).Text(), "Access is denied.");

  scm_ = FakeScm();
  // Neither "nothing" nor "nothing.exe" exists, so the path lookup fails before the manager is
  // contacted.
  sys_.program = dir_.path() / "nothing";
  EXPECT_TRUE(installService("ks_hl7socket", "d", sys_));
  EXPECT_TRUE(scm_.calls.empty()) << "no connection without a program path";
}

TEST_F(ScmTest, RemoveTable) {
  const errs::Error failed = errs::Error::New("query failed");
  // Shared by three outcomes: a stop that times out, a paused service and one still starting. Only
  // the first is sent a stop; the other two are refused on their first query.
  const std::string mustStop = "service ks_hl7socket must be stopped before it can be removed";
  struct Case {
    const char* what;
    // Answers in the order removal asks: the state at first, the state once the stop is sent, then
    // one for each poll. With 4, 3, 3, 1 the first 3 opens the wait, the second follows one sleep
    // and the 1 follows another, which makes two polls.
    std::deque<errs::Result<ServiceStatus>> queries;
    bool notInstalled;
    bool sourceFails;
    std::string wantError;
    bool wantStopSent;
    // Checked apart from the error, because both can occur: when the event source cannot be
    // removed, the service has already been deleted.
    bool wantDeleted;
    int wantPolls;  // waits of 300 ms for the stop to finish
  } cases[] = {
      {"stopped", {{State(1), {}}}, false, false, "", false, true, 0},
      {"running, stops at once", {{State(4), {}}, {State(1), {}}}, false, false, "", true, true, 0},
      {"running, stops after two polls",
       {{State(4), {}}, {State(3), {}}, {State(3), {}}, {State(1), {}}},
       false,
       false,
       "",
       true,
       true,
       2},
      // 10 s of 300 ms polls, then one more check past the deadline, as `stop` does.
      {"running, never stops", {{State(4), {}}, {State(3), {}}}, false, false, mustStop, true, false, 34},
      {"paused", {{State(7), {}}}, false, false, mustStop, false, false, 0},
      {"start pending", {{State(2), {}}}, false, false, mustStop, false, false, 0},
      {"not installed", {}, true, false, "service ks_hl7socket is not installed", false, false, 0},
      {"first query fails",
       {{State(0), failed}},
       false,
       false,
       "service ks_hl7socket cannot be queried",
       false,
       false,
       0},
      {"second query fails",
       {{State(4), {}}, {State(0), failed}},
       false,
       false,
       "service ks_hl7socket cannot be queried 2",
       true,
       false,
       0},
      {"a query while waiting fails",
       {{State(4), {}}, {State(3), {}}, {State(0), failed}},
       false,
       false,
       "service ks_hl7socket cannot be queried 2",
       true,
       false,
       1},
      {"source removal fails", {{State(1), {}}}, false, true, "RemoveEventLogSource() failed: gone", false, true, 0},
  };
  for (const Case& c : cases) {
    // Starts afresh, so that a deletion or a call logged by one case does not count in the next.
    scm_ = FakeScm();
    scm_.installed = !c.notInstalled;
    scm_.queries = c.queries;
    if (c.sourceFails) {
      scm_.removeSourceErr = errs::Error::New("gone");
    }
    EXPECT_EQ(removeService("ks_hl7socket", sys_).Text(), c.wantError) << c.what;
    EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "control 1"), c.wantStopSent ? 1 : 0) << c.what;
    EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "delete"), c.wantDeleted ? 1 : 0) << c.what;
    EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "sleep 300"), c.wantPolls) << c.what;
  }
}

TEST_F(ScmTest, StartService) {
  scm_.installed = true;
  EXPECT_FALSE(startService("ks_hl7socket", sys_));
  EXPECT_EQ(scm_.calls.back(), "start");

  scm_.startErr = errs::Error::New("An instance of the service is already running.");
  EXPECT_EQ(startService("ks_hl7socket", sys_).Text(),
            "could not start service: An instance of the service is already running.");

  // The fresh state has no service installed, so the open is what fails.
  scm_ = FakeScm();
  EXPECT_EQ(startService("ks_hl7socket", sys_).Text(),
            "could not access service: The specified service does not exist as an installed service.");

  // The connection is tried before the open, so its error hides the missing service, and it comes
  // back without the "could not access service" prefix.
  scm_.connectErr = errs::Error::New("Access is denied.");
  EXPECT_EQ(startService("ks_hl7socket", sys_).Text(), "Access is denied.");
}

TEST_F(ScmTest, ControlWaitsForTheTargetStateEveryPoll) {
  scm_.installed = true;
  scm_.controlReply = {State(3), errs::Error()};
  // The control's reply is 3, so the wait sleeps before its first query; that answers 3 again, and
  // the second brings the wanted 1. Hence two pairs of sleep and query.
  scm_.queries = {{State(3), {}}, {State(1), {}}};
  EXPECT_FALSE(controlService("ks_hl7socket", 1, 1, sys_));
  std::vector<std::string> want = {"connect", "open ks_hl7socket", "control 1", "sleep 300",
                                   "query",   "sleep 300",         "query"};
  EXPECT_EQ(scm_.calls, want);

  // The reply of the control itself may already show the target state.
  scm_ = FakeScm();
  scm_.installed = true;
  // `queries` stays empty here, so a needless query would fail the call with "no answer".
  scm_.controlReply = {State(1), errs::Error()};
  EXPECT_FALSE(controlService("ks_hl7socket", 1, 1, sys_));
  EXPECT_EQ(scm_.calls.back(), "control 1");
}

TEST_F(ScmTest, ControlFailures) {
  scm_.installed = true;
  scm_.controlReply = {State(4), errs::Error()};
  // The reply and the repeated answer are both 4, never the wanted 1, so only the deadline ends
  // the wait.
  scm_.queries = {{State(4), {}}};
  EXPECT_EQ(controlService("ks_hl7socket", 1, 1, sys_).Text(), "timeout waiting for service to go to state=1");
  // Checked before each sleep: 10 s of 300 ms polls, then one more check past the deadline.
  EXPECT_EQ(std::count(scm_.calls.begin(), scm_.calls.end(), "sleep 300"), 34);

  // The control still replies 4, so the wait is entered and its first query fails.
  scm_.queries = {{State(0), errs::Error::New("handle closed")}};
  EXPECT_EQ(controlService("ks_hl7socket", 1, 1, sys_).Text(), "could not retrieve service status: handle closed");

  // A failure of the control itself returns at once, before the wait, so the failing query
  // scripted above is not reached.
  scm_.controlReply = {State(0), errs::Error::New("The requested control is not valid for this service.")};
  EXPECT_EQ(controlService("ks_hl7socket", 2, 7, sys_).Text(),
            "could not send control=2: The requested control is not valid for this service.");

  // The open fails ahead of the control, so the refusal still set in controlReply does not show.
  scm_.installed = false;
  EXPECT_EQ(controlService("ks_hl7socket", 3, 4, sys_).Text(),
            "could not access service: The specified service does not exist as an installed service.");
}

// At the service's start: the restart actions install sets, when the service has none; an
// administrator's own actions stay.
TEST_F(ScmTest, KeepRecoveryActionsFillsOnlyWhatIsMissing) {
  using std::chrono::seconds;
  const platform::FailureActions none;
  const platform::FailureActions own{{seconds(120)}, seconds(3600)};
  platform::FailureActions noAction;  // "take no action", chosen by an administrator
  // Differs from `none` in this field alone, so keepRecoveryActions must look at it, and not just
  // at the restart delays, to leave the administrator's choice in place.
  noAction.otherActions = 3;
  const platform::FailureActions installs{{seconds(5), seconds(30), seconds(60)}, seconds(86400)};
  struct Case {
    const char* what;
    bool installed;
    platform::FailureActions before;
    // Null lets SetFailureActions succeed.
    const char* setErr;
    bool wantSet;
    std::string wantError;
    // What the fake holds at the end. For "refused" these are the installer's actions, which shows
    // that the right ones were tried although the call failed.
    platform::FailureActions after;
  } cases[] = {
      {"none (an MSI install)", true, none, nullptr, true, "", installs},
      {"an administrator's own", true, own, nullptr, false, "", own},
      {"an administrator's \"take no action\"", true, noAction, nullptr, false, "", noAction},
      {"refused", true, none, "Access is denied.", false, "Access is denied.", installs},
      {"not installed", false, none, nullptr, false, "The specified service does not exist as an installed service.",
       none},
  };
  for (const Case& c : cases) {
    scm_ = FakeScm();
    scm_.installed = c.installed;
    scm_.recovery = c.before;
    scm_.recoveryErr = c.setErr ? errs::Error::New(c.setErr) : errs::Error();
    auto [set, err] = keepRecoveryActions("ks_hl7socket", sys_);
    EXPECT_EQ(set, c.wantSet) << c.what;
    EXPECT_EQ(err.Text(), c.wantError) << c.what;
    EXPECT_EQ(scm_.recovery.restartAfter, c.after.restartAfter) << c.what;
    EXPECT_EQ(scm_.recovery.resetAfter, c.after.resetAfter) << c.what;
    EXPECT_EQ(scm_.managerAccess, platform::ManagerAccess::kOpen) << c.what;
    // Reading the present actions and setting new ones go through one handle, so both rights are
    // asked for at the open, even when nothing needs to be set.
    EXPECT_EQ(scm_.openRights, platform::kRightQueryConfig | platform::kRightChangeConfig) << c.what;
  }
}

// Each command asks the manager for what it uses and no more: only install may create, and only the
// commands that change a service's state ask for the right to.
TEST_F(ScmTest, EachCommandAsksForTheLeastAccess) {
  using platform::ManagerAccess;
  struct Case {
    const char* what;
    std::function<errs::Error()> run;
    ManagerAccess wantManager;
    // The rights of the last open; for remove they cover querying, stopping and deleting together.
    uint32_t wantRights;
  } cases[] = {
      {"install (the look for an existing service)", [this] { return installService("ks_hl7socket", "d", sys_); },
       ManagerAccess::kCreate, platform::kRightQueryStatus},
      {"remove", [this] { return removeService("ks_hl7socket", sys_); }, ManagerAccess::kOpen,
       platform::kRightQueryStatus | platform::kRightStop | platform::kRightDelete},
      {"start", [this] { return startService("ks_hl7socket", sys_); }, ManagerAccess::kOpen, platform::kRightStart},
      {"stop", [this] { return controlService("ks_hl7socket", 1, 1, sys_); }, ManagerAccess::kOpen,
       platform::kRightStop | platform::kRightQueryStatus},
      {"pause", [this] { return controlService("ks_hl7socket", 2, 7, sys_); }, ManagerAccess::kOpen,
       platform::kRightPauseContinue | platform::kRightQueryStatus},
      {"continue", [this] { return controlService("ks_hl7socket", 3, 4, sys_); }, ManagerAccess::kOpen,
       platform::kRightPauseContinue | platform::kRightQueryStatus},
  };
  for (const Case& c : cases) {
    scm_ = FakeScm();
    // With the service present, install ends at its look for an existing one, so the rights
    // recorded are those of that look.
    scm_.installed = true;
    scm_.controlReply = {State(1), errs::Error()};
    // Stop and remove find the state they want at once. Pause and continue wait for 7 and 4, never
    // see them and run into the simulated timeout; their error is dropped, since only the access
    // asked for is checked.
    scm_.queries = {{State(1), {}}};
    (void)c.run();
    EXPECT_EQ(scm_.managerAccess, c.wantManager) << c.what;
    EXPECT_EQ(scm_.openRights, c.wantRights) << c.what;
  }
}

}  // namespace
}  // namespace ks_hl7socket
