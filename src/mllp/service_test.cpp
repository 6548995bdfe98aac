#include "mllp/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "mllp/incoming/receive_options.h"
#include "platform/resources.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the relay task starts; the log writer can be held back to keep the task busy, and
// the ports' listening and closing can be held back until the test lets them go on.
class FakeParts : public RelayParts {
 public:
  void UseLogWriter(const fs::path& dir, const std::string& prefix, bool echo, const std::string& header) override {
    std::unique_lock<std::mutex> hold(lock_);
    calls_.push_back("log " + dir.string() + " " + prefix + " " + (echo ? "echo" : "quiet") + " " + header);
    changed_.notify_all();
    changed_.wait(hold, [this] { return !holdLogWriter_; });
  }
  platform::Disk& Disk() override { return platform::RealDisk(); }
  void KeepStatus(const fs::path& root) override { add("status " + root.string()); }
  PortCloser ServePort(const fs::path& portDir, std::function<void()> listening) override {
    add("port " + portDir.string());
    hand(holdListening_, listening, listening_);
    return [this, portDir](std::function<void()> closed) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        closes_.push_back(portDir.string());
      }
      hand(holdClosing_, closed, closed_);
    };
  }
  void StartUploader(const fs::path& root) override { add("uploader " + root.string()); }
  void ServeStatus(const fs::path& root) override { add("status page " + root.string()); }
  void FlushJournal(std::function<void()> written) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++journalFlushes_;
    }
    hand(holdJournal_, written, journalWritten_);
  }

  void HoldLogWriter(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    holdLogWriter_ = hold;
    changed_.notify_all();
  }
  // From now on each port's listening (closing) is kept for the test to call.
  void HoldListening() { holdListening_ = true; }
  void HoldClosing() { holdClosing_ = true; }
  void HoldJournal() { holdJournal_ = true; }
  // Waits until `n` ports have been served (closed), and answers their kept callbacks.
  std::vector<std::function<void()>> Listening(std::size_t n) { return kept(n, listening_); }
  std::vector<std::function<void()>> Closed(std::size_t n) { return kept(n, closed_); }
  std::vector<std::function<void()>> JournalWritten(std::size_t n) { return kept(n, journalWritten_); }

  // Waits until the relay task has started the status page, its last step before polling.
  bool WaitForStatusPage() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [this] { return !calls_.empty() && calls_.back().rfind("status page ", 0) == 0; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<std::string> Closes() {
    std::lock_guard<std::mutex> hold(lock_);
    return closes_;
  }
  int JournalFlushes() {
    std::lock_guard<std::mutex> hold(lock_);
    return journalFlushes_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Calls `callback` at once, or keeps it when held.
  void hand(bool held, const std::function<void()>& callback, std::vector<std::function<void()>>& keep) {
    if (!held) {
      callback();
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    keep.push_back(callback);
    changed_.notify_all();
  }
  std::vector<std::function<void()>> kept(std::size_t n, std::vector<std::function<void()>>& from) {
    std::unique_lock<std::mutex> hold(lock_);
    EXPECT_TRUE(changed_.wait_for(hold, 10s, [&] { return from.size() >= n; }));
    return from;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> closes_;
  std::vector<std::function<void()>> listening_;
  std::vector<std::function<void()>> closed_;
  std::vector<std::function<void()>> journalWritten_;
  int journalFlushes_ = 0;
  bool holdLogWriter_ = false;
  // Set before the relay starts, read by its task.
  std::atomic<bool> holdListening_{false};
  std::atomic<bool> holdClosing_{false};
  std::atomic<bool> holdJournal_{false};
};

class MllpServiceTest : public ::testing::Test {
 protected:
  MllpServiceTest() : root_(dir_.path() / "mllp"), parts_(std::make_shared<FakeParts>()) {}

  MllpServiceOptions options() {
    MllpServiceOptions o;
    o.root = [this] { return root_; };
    o.parts = parts_;
    o.fatal = [this](std::string_view message) {
      std::lock_guard<std::mutex> hold(fatalLock_);
      fatal_.emplace_back(message);
    };
    return o;
  }

  // Runs the relay until it has started everything, then stops it; answers the parts' calls.
  std::vector<std::string> runOnce() {
    std::shared_ptr<MllpService> relay = NewMllpService(options());
    relay->Start();
    EXPECT_TRUE(parts_->WaitForStatusPage());
    EXPECT_TRUE(relay->AwaitListening(10s));
    relay->Stop();
    std::vector<std::string> calls = parts_->Calls();
    std::vector<std::string> served;
    for (const std::string& call : calls) {
      if (call.rfind("port ", 0) == 0) {
        served.push_back(call.substr(5));
      }
    }
    EXPECT_EQ(parts_->Closes(), served) << "Stop closes every port served";
    EXPECT_EQ(parts_->JournalFlushes(), 1) << "Stop has the journal write what it holds";
    return calls;
  }

  void makeDir(const std::string& name) { fs::create_directories(root_ / name); }

  testing_support::TempDir dir_;
  fs::path root_;
  std::shared_ptr<FakeParts> parts_;
  std::mutex fatalLock_;
  std::vector<std::string> fatal_;
};

TEST_F(MllpServiceTest, PortDirectoriesInNameOrder) {
  for (const char* name : {"port5933", "Port5934", "portabc", "port0x1F91", "port010", "myport6000", "logs"}) {
    makeDir(name);
  }
  std::ofstream(root_ / "port6000") << "not a directory";
  testing_support::LogCapture log;
  std::vector<std::string> calls = runOnce();
  std::vector<std::string> want = {
      "log " + (root_ / "logs").string() + " log echo Kestrane 6 HL7 Socket Version 12",
      // The status task counts from the first message on.
      "status " + root_.string(),
      // Sorted by name, byte by byte: the capital P comes first, and keeps its capital.
      "port " + (root_ / "Port5934").string(),
      "port " + (root_ / "port010").string(),
      "port " + (root_ / "port0x1F91").string(),
      "port " + (root_ / "port5933").string(),
      "uploader " + root_.string(),
      "status page " + root_.string(),
  };
  EXPECT_EQ(calls, want);
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // without date and time
  }
  std::vector<std::string> wantLines = {
      "uhfjuf Starting kestrane HL7 socket server\n",
      "uhjdjf listening on port 5934\n",
      "uhjdjf listening on port 8\n",
      "uhjdjf listening on port 8081\n",
      "uhjdjf listening on port 5933\n",
      "khfddj Unable to parse number for portabc\n",
      "stpcls Stopping: closing the ports and their connections\n",
  };
  // The relay has raised the open-file limit of this process to the hard limit and logged it.
  if (uint64_t files = platform::OpenFileLimit()) {
    wantLines.insert(wantLines.begin() + 1, "fdlmtq Open file limit: " + std::to_string(files) + "\n");
  }
  EXPECT_EQ(lines, wantLines);
  EXPECT_FALSE(fs::exists(root_ / "port5932")) << "no default port when a port was started";
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(MllpServiceTest, EmptyRootServesTheDefaultPort) {
  root_ = dir_.path() / "not" / "yet" / "mllp";  // made with its parents
  testing_support::LogCapture log;
  std::vector<std::string> calls = runOnce();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], "port " + (root_ / "port5932").string());
  EXPECT_EQ(calls[4], "status page " + root_.string());
  EXPECT_TRUE(fs::is_directory(root_ / "port5932" / "files"));
  EXPECT_EQ(log.With("mfnkiu listening on port 5932").size(), 1u);
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(MllpServiceTest, UnparsableNamesAloneGiveTheDefaultPort) {
  makeDir("portabc");
  makeDir("port0");
  testing_support::LogCapture log;
  std::vector<std::string> calls = runOnce();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], "port " + (root_ / "port5932").string());
  EXPECT_EQ(log.With("khfddj Unable to parse number for portabc").size(), 1u);
  EXPECT_EQ(log.With("khfddj Unable to parse number for port0").size(), 1u);
  EXPECT_EQ(log.With("mfnkiu listening on port 5932").size(), 1u);
}

TEST_F(MllpServiceTest, RootThatCannotBeMadeIsFatal) {
  std::ofstream(dir_.path() / "blocker") << "a file where a directory should be";
  root_ = dir_.path() / "blocker" / "mllp";
  std::shared_ptr<MllpService> relay = NewMllpService(options());
  relay->Start();
  EXPECT_TRUE(relay->AwaitListening(10s)) << "nobody waits for ports that will never come";
  relay.reset();  // joins the relay task, which ended at the fatal error
  ASSERT_EQ(fatal_.size(), 1u);
  EXPECT_EQ(fatal_[0].rfind("kjehn: ", 0), 0u) << fatal_[0];
  EXPECT_TRUE(parts_->Calls().empty()) << "nothing starts without a root";
  EXPECT_EQ(parts_->JournalFlushes(), 0);
}

// The relay listens once every port does; Stop closes every port and returns once all are closed.
TEST_F(MllpServiceTest, ListeningWaitsForEveryPortAndStopForEveryClose) {
  makeDir("port5933");
  makeDir("port5934");
  parts_->HoldListening();
  parts_->HoldClosing();
  testing_support::LogCapture log;
  std::shared_ptr<MllpService> relay = NewMllpService(options());
  relay->Start();
  std::vector<std::function<void()>> listening = parts_->Listening(2);
  ASSERT_TRUE(parts_->WaitForStatusPage());
  EXPECT_FALSE(relay->AwaitListening(0s));
  listening[0]();
  EXPECT_FALSE(relay->AwaitListening(0s)) << "one port of two listens";
  listening[1]();
  EXPECT_TRUE(relay->AwaitListening(10s));

  auto stopped = std::async(std::launch::async, [&] { relay->Stop(); });
  std::vector<std::function<void()>> closed = parts_->Closed(2);
  EXPECT_EQ(log.With("stpcls Stopping: closing the ports and their connections").size(), 1u);
  closed[0]();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "one port of two is still open";
  EXPECT_EQ(parts_->JournalFlushes(), 0) << "the journal is written only once the connections have ended";
  closed[1]();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(parts_->JournalFlushes(), 1);
  EXPECT_TRUE(log.With("stpwai").empty());
  EXPECT_TRUE(log.With("stpjrn").empty());
  relay.reset();  // the relay task has ended: the join does not wait
}

// Once the ports are closed Stop waits for the journal to write its lines.
TEST_F(MllpServiceTest, StopWaitsForTheJournal) {
  parts_->HoldJournal();
  testing_support::LogCapture log;
  std::shared_ptr<MllpService> relay = NewMllpService(options());
  relay->Start();
  ASSERT_TRUE(relay->AwaitListening(10s));
  auto stopped = std::async(std::launch::async, [&] { relay->Stop(); });
  std::vector<std::function<void()>> written = parts_->JournalWritten(1);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the journal has not written yet";
  written[0]();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log.With("stpjrn").empty());
}

// A journal stuck on its disk holds the stop no longer than the stop wait.
TEST_F(MllpServiceTest, StopGivesUpOnTheJournalAfterTheStopWait) {
  parts_->HoldJournal();
  MllpServiceOptions o = options();
  o.stopWait = 500ms;  // ample for the ports, which close at once
  testing_support::LogCapture log;
  std::shared_ptr<MllpService> relay = NewMllpService(o);
  relay->Start();
  ASSERT_TRUE(relay->AwaitListening(10s));
  relay->Stop();
  relay.reset();  // joins the relay task
  EXPECT_EQ(parts_->JournalFlushes(), 1);
  EXPECT_EQ(log.With("stpjrn Stopping without waiting longer for the journal to write its last lines").size(), 1u);
  EXPECT_TRUE(log.With("stpwai").empty());
}

// A port whose connection is still storing a message holds Stop for one stop wait at most.
TEST_F(MllpServiceTest, StopGivesUpAfterTheStopWait) {
  parts_->HoldClosing();
  MllpServiceOptions o = options();
  o.stopWait = 20ms;
  testing_support::LogCapture log;
  std::shared_ptr<MllpService> relay = NewMllpService(o);
  relay->Start();
  ASSERT_TRUE(relay->AwaitListening(10s));
  relay->Stop();
  EXPECT_EQ(parts_->Closes().size(), 1u);
  EXPECT_EQ(log.With("stpwai Stopping without waiting longer for connections still storing a message").size(), 1u);
  relay.reset();  // joins the relay task
  EXPECT_EQ(parts_->JournalFlushes(), 1) << "the journal still writes what it holds";
}

TEST(MllpServiceDefaults, RealPeriods) {
  MllpServiceOptions o;
  EXPECT_EQ(o.stopWait, std::chrono::seconds(7));
  ReceiveTimings t;
  EXPECT_EQ(t.bindRetryPause, std::chrono::milliseconds(250));
  EXPECT_EQ(t.bindRetryMaxPause, std::chrono::seconds(4));
  EXPECT_EQ(t.bindRetryLimit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace mllp
