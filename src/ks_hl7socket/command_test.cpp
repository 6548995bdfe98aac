/*
 * Runs Main against a Host that records instead of acting, so neither a service manager nor the
 * relay's files are needed. The recorders add a line to calls_ and answer values preset in the
 * fixture; a test sets those values, calls run, and compares the exit status, the recorded calls,
 * the two streams and the captured log. The recorded text and the streams grow from one run to the
 * next, so a test with more than one run has to clear what it compares.
 */
#include "ks_hl7socket/command.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cloud/logwriter/logger.h"
#include "ks_version.h"

namespace ks_hl7socket {
namespace {

struct CaptureLog : logger::Output {
  void Write(std::string_view line) override { text.append(line); }
  std::string text;
};

// Records what the command words asked of the host.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : log_(std::make_shared<CaptureLog>()) {
    logger::SetOutput(log_);
    // The functions read the members through this when they are called, so a test can change
    // interactive_, opErr_ or the others after construction and between runs.
    host_.isInteractive = [this]() { return errs::Result<bool>{interactive_, interactiveErr_}; };
    host_.runService = [this](const std::string& name, bool isDebug) {
      calls_.push_back(std::string(isDebug ? "debug " : "service ") + name);
      return runResult_;
    };
    host_.installService = [this](const std::string& name, const std::string& desc) {
      calls_.push_back("install " + name + " / " + desc);
      return opErr_;
    };
    host_.removeService = [this](const std::string& name) {
      calls_.push_back("remove " + name);
      return opErr_;
    };
    host_.startService = [this](const std::string& name) {
      calls_.push_back("start " + name);
      return opErr_;
    };
    host_.controlService = [this](const std::string& name, uint32_t c, uint32_t to) {
      calls_.push_back("control " + name + " " + std::to_string(c) + " " + std::to_string(to));
      return opErr_;
    };
    // Builds the recorder for hold and release, which differ in the verb alone. The verb is kept
    // as a pointer, so it must be a string literal or live as long as host_.
    const auto move = [this](const char* verb) {
      return [this, verb](const std::string& port, const std::string& file, bool json, std::ostream&) {
        calls_.push_back(std::string(verb) + " " + port + " " + file + (json ? " json" : ""));
        return statusExit_;
      };
    };
    host_.hold = move("hold");
    host_.release = move("release");
    host_.status = [this](bool json, std::ostream& out) {
      calls_.push_back(json ? "status json" : "status text");
      out << "report\n";
      return statusExit_;
    };
  }
  // The logger is shared by the whole process; leaving the capture in place would collect the
  // lines of later tests too.
  ~CommandTest() override { logger::SetOutput(nullptr); }

  int run(std::vector<std::string> args) { return Main(args, host_, out_, usage_); }

  std::shared_ptr<CaptureLog> log_;
  // check and find stay empty in this Host. Calling an empty std::function throws
  // std::bad_function_call, so a test for those words has to set them first.
  Host host_;
  bool interactive_ = true;
  errs::Error interactiveErr_;
  RunResult runResult_ = RunResult::kDone;
  errs::Error opErr_;
  int statusExit_ = 0;
  std::vector<std::string> calls_;
  std::ostringstream out_;
  std::ostringstream usage_;
};

TEST_F(CommandTest, CommandWordsInAnyCase) {
  // The two numbers in a control line are the control code and the state that goes with it, as the
  // Windows service interface numbers them: 1 and 1 for stop, 2 and 7 for pause, 3 and 4 for
  // continue. Install and stop also show that extra words after them are ignored.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"prog", "install"}, "install ks_hl7socket / Kestrane HL7 Socket Service"},
      {{"prog", "INSTALL"}, "install ks_hl7socket / Kestrane HL7 Socket Service"},
      {{"prog", "Install", "extra"}, "install ks_hl7socket / Kestrane HL7 Socket Service"},
      {{"prog", "Remove"}, "remove ks_hl7socket"},
      {{"prog", "debug"}, "debug ks_hl7socket"},
      {{"prog", "start"}, "start ks_hl7socket"},
      {{"prog", "stop", "now"}, "control ks_hl7socket 1 1"},
      {{"prog", "PAUSE"}, "control ks_hl7socket 2 7"},
      {{"prog", "continue"}, "control ks_hl7socket 3 4"},
  };
  for (const Case& c : cases) {
    calls_.clear();
    EXPECT_EQ(run(c.args), 0) << c.args[1];
    EXPECT_EQ(calls_, std::vector<std::string>{c.want}) << c.args[1];
  }
  EXPECT_EQ(usage_.str(), "");
  EXPECT_EQ(log_->text, "");
}

TEST_F(CommandTest, UsageText) {
  EXPECT_EQ(run({"./ks_hl7socket"}), 2);
  EXPECT_EQ(usage_.str(),
            "no command specified\n\nusage: ./ks_hl7socket <command>\n       where <command> is one of\n"
            "       install, remove, debug, start, stop, pause, continue, status [--json], check [--json],\n"
            "       find TEXT [--days N] [--json], hold PORT FILE [--json], release PORT FILE|--all [--json] or version.\n");
  usage_.str("");
  EXPECT_EQ(run({"C:\\relay\\KS_HL7SOCKET.EXE", "Frobnicate"}), 2);
  // Only the part before <command> is compared, as the rest was checked above. The command is
  // echoed in lower case, the program name as it was invoked.
  EXPECT_EQ(usage_.str().substr(0, usage_.str().find("<command>")),
            "invalid command frobnicate\n\nusage: C:\\relay\\KS_HL7SOCKET.EXE ");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandTest, StatusAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int statusExit;
    int want;
    std::vector<std::string> wantCalls;
    std::string wantOut;
    const char* wantUsageStart;
  } cases[] = {
      {{"prog", "status"}, 0, 0, {"status text"}, "report\n", ""},
      {{"prog", "STATUS", "--JSON"}, 0, 0, {"status json"}, "report\n", ""},
      {{"prog", "status"}, 1, 1, {"status text"}, "report\n", ""},
      {{"prog", "status", "--xml"}, 0, 2, {}, "", "invalid option --xml\n"},
      {{"prog", "Version"}, 0, 0, {}, std::string(ks::kVersion) + "\n", ""},
  };
  for (const Case& c : cases) {
    calls_.clear();
    out_.str("");
    usage_.str("");
    statusExit_ = c.statusExit;
    EXPECT_EQ(run(c.args), c.want) << c.args[1];
    EXPECT_EQ(calls_, c.wantCalls) << c.args[1];
    EXPECT_EQ(out_.str(), c.wantOut) << c.args[1];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(usage_.str().rfind(c.wantUsageStart, 0), 0u) << usage_.str();
  }
  EXPECT_EQ(log_->text, "");
}

TEST_F(CommandTest, HoldAndReleaseTakeAPortAndAFile) {
  // The rows show that --json may stand anywhere after the command word, that --ALL becomes --all,
  // and that one or three operands end in the usage text with no call to the host.
  struct Case {
    std::vector<std::string> args;
    int want;
    std::vector<std::string> wantCalls;
    const char* wantUsageStart;
  } cases[] = {
      {{"prog", "hold", "2575", "batch000000007/msg000000042"}, 0, {"hold 2575 batch000000007/msg000000042"}, ""},
      {{"prog", "HOLD", "--json", "port2575", "msg000000042"}, 0, {"hold port2575 msg000000042 json"}, ""},
      {{"prog", "release", "2575", "--ALL", "--Json"}, 0, {"release 2575 --all json"}, ""},
      {{"prog", "hold", "2575", "--all"}, 0, {"hold 2575 --all"}, ""},  // refused by the command as no message
      {{"prog", "hold", "2575"}, 2, {}, "hold takes a port and a message file"},
      {{"prog", "release", "2575", "msg1", "msg2"}, 2, {}, "release takes a port and a message file"},
  };
  for (const Case& c : cases) {
    calls_.clear();
    usage_.str("");
    EXPECT_EQ(run(c.args), c.want) << c.args[1];
    EXPECT_EQ(calls_, c.wantCalls) << c.args[1];
    EXPECT_EQ(usage_.str().rfind(c.wantUsageStart, 0), 0u) << usage_.str();
  }
}

TEST_F(CommandTest, FailedCommandWritesTheFatalLine) {
  opErr_ = errs::Error::New("service ks_hl7socket already exists");
  EXPECT_EQ(run({"prog", "INSTALL"}), 1);
  // regex_match has to cover the whole log, so this also proves that just one line was written;
  // the time stamp is matched by shape since it changes. The word appears in lower case though
  // INSTALL was typed.
  EXPECT_TRUE(std::regex_match(
      log_->text,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to install ks_hl7socket: service ks_hl7socket already exists\n)")))
      << log_->text;
  log_->text.clear();
  opErr_ = errs::Error::New("could not send control=2: refused");
  EXPECT_EQ(run({"prog", "Pause"}), 1);
  EXPECT_NE(log_->text.find(" failed to pause ks_hl7socket: could not send control=2: refused\n"), std::string::npos);
}

TEST_F(CommandTest, StartedAsAServiceIgnoresTheCommandLine) {
  interactive_ = false;
  EXPECT_EQ(run({"prog", "install"}), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"service ks_hl7socket"});

  // Not started by the manager after all: the command line counts again.
  calls_.clear();
  runResult_ = RunResult::kNotAService;
  EXPECT_EQ(run({"prog", "start"}), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"service ks_hl7socket", "start ks_hl7socket"}));
}

TEST_F(CommandTest, SessionTestFailure) {
  // interactive_ is still true here, so the test shows that the error is looked at before the
  // answer: debug is not run.
  interactiveErr_ = errs::Error::New("Access is denied.");
  EXPECT_EQ(run({"prog", "debug"}), 1);
  EXPECT_NE(log_->text.find(" failed to determine if we are running in an interactive session: Access is denied.\n"),
            std::string::npos);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace ks_hl7socket
