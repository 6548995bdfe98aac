#include "mllp/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "platform/resources.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the relay task starts; the log writer can be held back to keep the task busy.
class FakeParts : public RelayParts {
 public:
  void UseLogWriter(const fs::path& dir, const std::string& prefix, bool echo, const std::string& header) override {
    std::unique_lock<std::mutex> hold(lock_);
    calls_.push_back("log " + dir.string() + " " + prefix + " " + (echo ? "echo" : "quiet") + " " + header);
    changed_.notify_all();
    changed_.wait(hold, [this] { return !holdLogWriter_; });
  }
  void KeepStatus(const fs::path& root) override { add("status " + root.string()); }
  void ServePort(const fs::path& portDir) override { add("port " + portDir.string()); }
  void StartUploader(const fs::path& root) override { add("uploader " + root.string()); }
  void ServeStatus(const fs::path& root) override { add("status page " + root.string()); }

  void HoldLogWriter(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    holdLogWriter_ = hold;
    changed_.notify_all();
  }
  // Waits until the relay task has started the status page, its last step before polling.
  bool WaitForStatusPage() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [this] { return !calls_.empty() && calls_.back().rfind("status page ", 0) == 0; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool holdLogWriter_ = false;
};

class MllpServiceTest : public ::testing::Test {
 protected:
  MllpServiceTest() : root_(dir_.path() / "mllp"), parts_(std::make_shared<FakeParts>()) {}

  MllpServiceOptions options() {
    MllpServiceOptions o;
    o.startWait = 0s;
    o.stopWait = 0s;
    o.stopPoll = 10ms;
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
    relay->Stop();
    return parts_->Calls();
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
  relay.reset();  // joins the relay task, which ended at the fatal error
  ASSERT_EQ(fatal_.size(), 1u);
  EXPECT_EQ(fatal_[0].rfind("kjehn: ", 0), 0u) << fatal_[0];
  EXPECT_TRUE(parts_->Calls().empty()) << "nothing starts without a root";
}

// The service body is blocked for one start wait whatever the relay task is doing, and for one
// stop wait after asking it to stop; after that the task ends at its next poll.
TEST_F(MllpServiceTest, StartAndStopWaitOneTickEach) {
  MllpServiceOptions o = options();
  o.startWait = 300ms;
  o.stopWait = 600ms;
  o.stopPoll = 250ms;
  testing_support::LogCapture log;
  parts_->HoldLogWriter(true);
  std::shared_ptr<MllpService> relay = NewMllpService(o);
  auto began = std::chrono::steady_clock::now();
  relay->Start();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(parts_->Calls().size(), 1u) << "the relay task is still held in its log writer";
  parts_->HoldLogWriter(false);
  ASSERT_TRUE(parts_->WaitForStatusPage());

  began = std::chrono::steady_clock::now();
  relay->Stop();
  took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  // The task has seen the flag by now (its poll is shorter than the stop wait): the join in the
  // destructor does not wait.
  began = std::chrono::steady_clock::now();
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
}

TEST(MllpServiceDefaults, RealPeriods) {
  MllpServiceOptions o;
  EXPECT_EQ(o.startWait, std::chrono::seconds(5));
  EXPECT_EQ(o.stopWait, std::chrono::seconds(7));
  EXPECT_EQ(o.stopPoll, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mllp
