#include "ks_hl7socket/service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "mllp/store/fatal_exit.h"

namespace ks_hl7socket {
namespace {

using platform::ServiceStatus;

ServiceStatus Status(uint32_t state, uint32_t accepts = 0) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

// A pending state as reported: a check point and a wait hint of ten seconds.
ServiceStatus Pending(uint32_t state, uint32_t checkPoint) {
  ServiceStatus s = Status(state);
  s.checkPoint = checkPoint;
  s.waitHint = 10000;
  return s;
}

struct FakeEventLog : platform::EventLog {
  errs::Error Info(uint32_t id, const std::string& message) override { return add("info", id, message); }
  errs::Error Warning(uint32_t id, const std::string& message) override { return add("warning", id, message); }
  errs::Error Error(uint32_t id, const std::string& message) override { return add("error", id, message); }
  errs::Error add(const std::string& kind, uint32_t id, const std::string& message) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(kind + " " + std::to_string(id) + " " + message);
    return errs::Error();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::string> events;
};

// A relay whose ports listen when the test says so: each answer the test sends on `listening` is
// the outcome of one wait (closing the queue answers every later wait with true).
struct FakeRelay : mllp::Relay {
  void Start() override { started.set_value(); }
  bool AwaitListening(std::chrono::steady_clock::duration) override { return listening.Receive().value_or(true); }
  void Stop() override { stopped.set_value(); }
  std::promise<void> started, stopped;
  platform::HandoffQueue<bool> listening;
};

// Runs Execute on a task of its own, as a dispatcher would, and plays the manager's side.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : relay_(std::make_shared<FakeRelay>()), handler_([this](platform::EventLog&) { return relay_; }, elog_) {
    result_ =
        std::async(std::launch::async, [this] { return handler_.Execute({"ks_hl7socket"}, requests_, reports_); });
  }
  ~ExecuteTest() override {
    requests_.Close();
    reports_.Close();
  }

  ServiceStatus nextReport() { return reports_.Receive().value_or(Status(99)); }
  void startRelay() {
    EXPECT_EQ(nextReport(), Pending(platform::kServiceStartPending, 1));
    relay_->started.get_future().wait();
    relay_->listening.Send(true);
    EXPECT_EQ(nextReport(), Status(platform::kServiceRunning, 5));
  }
  // Stop pending, then stopped once the relay's Stop has returned.
  void expectStopped() {
    EXPECT_EQ(nextReport(), Pending(platform::kServiceStopPending, 1));
    EXPECT_EQ(nextReport(), Status(platform::kServiceStopped));
    EXPECT_EQ(relay_->stopped.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "stopped is reported once the relay has closed its ports";
    EXPECT_EQ(result_.get(), std::make_pair(false, 0u));
  }
  void send(uint32_t cmd, ServiceStatus current = {}) {
    platform::ChangeRequest request;
    request.cmd = cmd;
    request.currentStatus = current;
    ASSERT_TRUE(requests_.Send(request));
  }

  FakeEventLog elog_;
  std::shared_ptr<FakeRelay> relay_;
  KsMllpSrv handler_;
  platform::ChangeRequests requests_;
  platform::StatusReports reports_;
  std::future<std::pair<bool, uint32_t>> result_;
};

// Start pending goes on, one check point higher each time, until the relay's ports listen.
TEST_F(ExecuteTest, RunningIsReportedOnceThePortsListen) {
  EXPECT_EQ(nextReport(), Pending(platform::kServiceStartPending, 1));
  EXPECT_EQ(relay_->started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  relay_->listening.Send(false);
  EXPECT_EQ(nextReport(), Pending(platform::kServiceStartPending, 2));
  relay_->listening.Send(false);
  EXPECT_EQ(nextReport(), Pending(platform::kServiceStartPending, 3));
  relay_->listening.Send(true);
  EXPECT_EQ(nextReport(), Status(platform::kServiceRunning, 5));
  send(platform::kControlStop);
  expectStopped();
}

TEST_F(ExecuteTest, StopAndShutdownStopTheRelayBeforeReportingStopped) {
  for (uint32_t cmd : {platform::kControlStop, platform::kControlShutdown}) {
    SCOPED_TRACE(cmd);
    relay_ = std::make_shared<FakeRelay>();
    if (cmd == platform::kControlShutdown) {
      result_ =
          std::async(std::launch::async, [this] { return handler_.Execute({"ks_hl7socket"}, requests_, reports_); });
    }
    startRelay();
    send(cmd);
    expectStopped();
  }
}

TEST_F(ExecuteTest, InterrogateAndUnknownControlsKeepTheServiceRunning) {
  startRelay();
  send(platform::kControlInterrogate, Status(platform::kServiceRunning, 5));
  EXPECT_EQ(nextReport(), Status(platform::kServiceRunning, 5));
  send(200);
  send(platform::kControlPause);
  send(platform::kControlStop);
  expectStopped();
  std::vector<std::string> want = {"error 1 unexpected control request #200", "error 1 unexpected control request #2"};
  EXPECT_EQ(elog_.all(), want);
}

TEST_F(ExecuteTest, NoRequestIsTakenUntilThePortsListen) {
  EXPECT_EQ(nextReport(), Pending(platform::kServiceStartPending, 1));
  relay_->started.get_future().wait();
  auto stopSent = std::async(std::launch::async, [this] { send(platform::kControlStop); });
  EXPECT_EQ(stopSent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "no request is taken while the relay is starting";
  relay_->listening.Send(true);
  EXPECT_EQ(nextReport(), Status(platform::kServiceRunning, 5));
  stopSent.get();
  expectStopped();
}

// A console run: the signal becomes a stop request carrying the last status reported.
TEST(ConsoleRunTest, SignalStopsTheService) {
  FakeEventLog elog;
  auto relay = std::make_shared<FakeRelay>();
  relay->listening.Close();  // its ports listen at once
  KsMllpSrv handler([relay](platform::EventLog&) { return relay; }, elog);
  std::mutex lock;
  std::function<void()> signal;
  std::vector<ServiceStatus> seen;
  auto watch = [&](std::function<void()> onSignal) {
    std::lock_guard<std::mutex> hold(lock);
    signal = std::move(onSignal);
    return errs::Error();
  };
  auto run = std::async(std::launch::async, [&] {
    return platform::RunInConsole("ks_hl7socket", handler, watch, [&](const ServiceStatus& s) { seen.push_back(s); });
  });
  relay->started.get_future().wait();
  std::function<void()> fire;
  {
    std::lock_guard<std::mutex> hold(lock);
    fire = signal;
  }
  ASSERT_TRUE(fire);
  fire();
  EXPECT_FALSE(run.get());
  std::vector<ServiceStatus> want = {Pending(2, 1), Status(4, 5), Pending(3, 1), Status(1)};
  EXPECT_EQ(seen, want);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_FALSE(signal) << "the callback is dropped when the run ends";
  fire();  // a late signal finds the run over and must not block
}

// Writes into a log the test keeps, and notes when the runner closes it.
struct SharedEventLog : platform::EventLog {
  SharedEventLog(std::shared_ptr<FakeEventLog> to, bool& closed) : to_(std::move(to)), closed_(closed) {}
  ~SharedEventLog() override { closed_ = true; }
  errs::Error Info(uint32_t id, const std::string& m) override { return to_->Info(id, m); }
  errs::Error Warning(uint32_t id, const std::string& m) override { return to_->Warning(id, m); }
  errs::Error Error(uint32_t id, const std::string& m) override { return to_->Error(id, m); }
  std::shared_ptr<FakeEventLog> to_;
  bool& closed_;
};

// The runner's events, for each way a run can end.
TEST(RunServiceTest, EventsTellHowTheRunEnded) {
  // Errors as plain texts (nullptr for none): GCC 12 warns about optionals inside aggregate tables.
  struct Case {
    bool isDebug;
    const char* dispatchErr;
    bool notStartedByManager;
    const char* consoleErr;
    RunResult want;
    std::vector<std::string> wantEvents;
  } cases[] = {
      {false,
       nullptr,
       false,
       nullptr,
       RunResult::kDone,
       {"info 1 starting ks_hl7socket service", "info 1 ks_hl7socket service stopped"}},
      {true,
       nullptr,
       false,
       nullptr,
       RunResult::kDone,
       {"info 1 starting ks_hl7socket service", "info 1 ks_hl7socket service stopped"}},
      {false,
       "The service process could not connect to the service controller.",
       false,
       nullptr,
       RunResult::kDone,
       {"info 1 starting ks_hl7socket service",
        "error 1 ks_hl7socket service failed: The service process could not connect to the service controller."}},
      {true,
       nullptr,
       false,
       "no console",
       RunResult::kDone,
       {"info 1 starting ks_hl7socket service", "error 1 ks_hl7socket service failed: no console"}},
      {false,
       "not started by the manager",
       true,
       nullptr,
       RunResult::kNotAService,
       {"info 1 starting ks_hl7socket service"}},
  };
  auto errorOf = [](const char* text) { return text != nullptr ? errs::Error::New(text) : errs::Error(); };
  for (const Case& c : cases) {
    auto events = std::make_shared<FakeEventLog>();
    bool closed = false;
    ServiceRunner runner;
    runner.openEventLog = [&](const std::string&) -> errs::Result<std::unique_ptr<platform::EventLog>> {
      return {std::make_unique<SharedEventLog>(events, closed), errs::Error()};
    };
    runner.dispatch = [&](const std::string&, platform::ServiceHandler&) {
      platform::DispatchOutcome outcome;
      outcome.err = errorOf(c.dispatchErr);
      outcome.notStartedByManager = c.notStartedByManager;
      return outcome;
    };
    runner.runInConsole = [&](const std::string&, platform::ServiceHandler&) { return errorOf(c.consoleErr); };
    runner.keepRecoveryActions = [](const std::string&, platform::EventLog&) {};
    EXPECT_EQ(runService("ks_hl7socket", c.isDebug, runner), c.want);
    EXPECT_EQ(events->all(), c.wantEvents);
    EXPECT_TRUE(closed);
  }
}

// Events go to the standard error stream, where the parent of a death test can read them.
struct StderrEventLog : platform::EventLog {
  errs::Error Info(uint32_t id, const std::string& m) override { return print("info", id, m); }
  errs::Error Warning(uint32_t id, const std::string& m) override { return print("warning", id, m); }
  errs::Error Error(uint32_t id, const std::string& m) override { return print("error", id, m); }
  errs::Error print(const char* kind, uint32_t id, const std::string& m) {
    std::fprintf(stderr, "event: %s %u %s\n", kind, id, m.c_str());
    return errs::Error();
  }
};

// A fatal exit inside the running service ends the process before the runner returns; the event
// log still says why.
TEST(RunServiceTest, FatalExitIsReportedAsServiceFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    ServiceRunner runner;
    runner.openEventLog = [](const std::string&) -> errs::Result<std::unique_ptr<platform::EventLog>> {
      return {std::make_unique<StderrEventLog>(), errs::Error()};
    };
    runner.dispatch = [](const std::string&, platform::ServiceHandler&) -> platform::DispatchOutcome {
      mllp::FatalExit("hendk: listen tcp :2575: address in use");
    };
    runService("ks_hl7socket", false, runner);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2),
              "event: error 1 ks_hl7socket service failed: hendk: listen tcp :2575: address in use");
}

// A command run from a session that looks like a service's falls through to the command once the
// dispatcher says the manager did not start it; a later fatal exit must not reach the runner's
// closed event log.
TEST(RunServiceTest, FatalExitAfterTheNotAServicePathEndsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    ServiceRunner runner;
    runner.openEventLog = [](const std::string&) -> errs::Result<std::unique_ptr<platform::EventLog>> {
      return {std::make_unique<StderrEventLog>(), errs::Error()};
    };
    runner.dispatch = [](const std::string&, platform::ServiceHandler&) {
      platform::DispatchOutcome outcome;
      outcome.notStartedByManager = true;
      return outcome;
    };
    if (runService(std::string(kServiceName), false, runner) == RunResult::kNotAService) {
      mllp::FatalExit("open mllp/conninfo.json: Permission denied");
    }
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "open mllp/conninfo.json: Permission denied");
}

TEST(RunServiceTest, NothingRunsWithoutAnEventSource) {
  ServiceRunner runner;
  bool ran = false;
  runner.openEventLog = [](const std::string&) -> errs::Result<std::unique_ptr<platform::EventLog>> {
    return {nullptr, errs::Error::New("access denied")};
  };
  runner.dispatch = [&](const std::string&, platform::ServiceHandler&) {
    ran = true;
    return platform::DispatchOutcome{};
  };
  EXPECT_EQ(runService("ks_hl7socket", false, runner), RunResult::kDone);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ks_hl7socket
