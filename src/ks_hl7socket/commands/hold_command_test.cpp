/*
 * Drives HoldCommand and ReleaseCommand against a real directory tree in a temporary folder, and
 * judges them by exit code, printed text, the files left on disk and the journal events. The
 * fixture lays out a small queue and swaps in a journal callback that records lines and returns an
 * error the test picks. Tests go through hold() and release(), which leave only the latest
 * command's output in out_, and compare names("files") with names("held") to see where each
 * message is. Journal lines, by contrast, pile up over a whole test unless it clears them.
 */
#include "ks_hl7socket/commands/hold_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <variant>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/queue_reader.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::writeFile;

// The control id lands in the tenth field of the MSH segment (MSH-10), counting the first "|" as
// field one. The commands have to read it out of the file for the journal, so the fields before it
// must keep their number. Segments end in \r, as HL7 v2 wants.
std::string message(const std::string& controlId) {
  return "MSH|^~\\&|LAB|NORTH|HIS|MAIN|20261218041400||ORU^R01|" + controlId + "|P|2.5\rPID|1||12345\r";
}

// A relay root with port 2575 holding msg 1-3 of batch 1 and msg 1 of batch 2 (each file's
// control id is "cid-" and its name), and an idle port 5932. Journal lines are recorded as text.
class HoldCommandTest : public ::testing::Test {
 protected:
  // The journal member starts as an empty function, which would throw if called, and the
  // constructor body sets it before a test can run a command. The millisecond timings replace the
  // long wait of RealHoldEnv, so the busy-port test ends quickly.
  HoldCommandTest()
      : root_(dir_.path() / "mllp"),
        port_(root_ / "port2575"),
        env_{root_, platform::RealDisk(), {&platform::SystemFileLocks(), 50ms, 5ms}, {}} {
    for (const char* file : {"batch000000001/msg000000001", "batch000000001/msg000000002",
                             "batch000000001/msg000000003", "batch000000002/msg000000001"}) {
      writeFile(port_ / "files" / file, message(std::string("cid-") + file));
    }
    fs::create_directories(root_ / "port5932" / "files");
    // Captures this, so the recorder and journalErr_ are looked up at call time: a test can set
    // journalErr_ after construction and the next command gets that error. The line is recorded
    // even when an error is returned.
    env_.journal = [this](const mllp::journal::Event& e) {
      if (const auto* held = std::get_if<mllp::journal::Held>(&e)) {
        journal_.push_back("held " + held->port + " " + held->file + " " + held->controlId);
      } else if (const auto* released = std::get_if<mllp::journal::Released>(&e)) {
        journal_.push_back("released " + released->port + " " + released->file + " " + released->controlId);
      }
      return journalErr_;
    };
  }

  // Emptying out_ first lets a test compare the whole output of this one command with ==.
  int hold(std::string_view port, std::string_view file, bool json = false) {
    out_.str("");
    return HoldCommand(env_, port, file, json, out_);
  }
  int release(std::string_view port, std::string_view file, bool json = false) {
    out_.str("");
    return ReleaseCommand(env_, port, file, json, out_);
  }
  // The message names under the port's files or held directory, in name order.
  std::vector<std::string> names(const char* dir) {
    // Only the list is taken and the listing's error is dropped, so this helper cannot tell a
    // failed listing from an empty directory. Tests that care whether a directory is there ask
    // fs::exists.
    std::vector<std::string> found;
    for (const mllp::MessageName& n : mllp::ListMessages(platform::RealDisk(), port_ / dir).first) {
      found.push_back(n.text());
    }
    return found;
  }

  // Members are initialised in this order: root_ is built from dir_, port_ from root_, and env_
  // takes a copy of root_. Reordering them would use a path before it exists. dir_ is also
  // destroyed last.
  testing_support::TempDir dir_;
  fs::path root_;
  fs::path port_;
  HoldEnv env_;
  std::vector<std::string> journal_;
  errs::Error journalErr_;
  std::ostringstream out_;
};

TEST_F(HoldCommandTest, HoldThenReleasePutsTheMessageBackUnderItsName) {
  EXPECT_EQ(hold("2575", "batch000000001/msg000000002"), 0);
  EXPECT_EQ(out_.str(), "held port2575 batch000000001/msg000000002\n");
  EXPECT_EQ(names("held"), std::vector<std::string>{"batch000000001/msg000000002"});
  EXPECT_EQ(names("files"), (std::vector<std::string>{"batch000000001/msg000000001", "batch000000001/msg000000003",
                                                     "batch000000002/msg000000001"}));
  EXPECT_EQ(readFile(port_ / "held/batch000000001/msg000000002"), message("cid-batch000000001/msg000000002"));

  // The hold used the bare port number and the full file name; the release uses "port2575", the
  // short file name and JSON, so both spellings of each argument are covered. The short name works
  // because only one held batch contains it.
  EXPECT_EQ(release("port2575", "msg000000002", true), 0);
  EXPECT_EQ(out_.str(), "{\"port\":\"port2575\",\"released\":[\"batch000000001/msg000000002\"]}\n");
  EXPECT_EQ(names("held"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(port_ / "held/batch000000001")) << "an emptied held batch stays behind";
  EXPECT_EQ(readFile(port_ / "files/batch000000001/msg000000002"), message("cid-batch000000001/msg000000002"));
  // Both lines carry the same control id, so the release reads it from the held copy just as the
  // hold read it from the queued one.
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"held port2575 batch000000001/msg000000002 cid-batch000000001/msg000000002",
                                      "released port2575 batch000000001/msg000000002 cid-batch000000001/msg000000002"}));
}

// A held message comes back ahead of everything stored after it, also when the uploader pruned
// its emptied batch meanwhile; --all puts every held message back, in name order.
TEST_F(HoldCommandTest, ReleaseRestoresTheQueuesOrder) {
  // Held out of order, 3 before 1, so that name order in the release output below cannot come from
  // the order of holding.
  ASSERT_EQ(hold("2575", "batch000000001/msg000000003"), 0);
  ASSERT_EQ(hold("2575", "batch000000001/msg000000001"), 0);
  ASSERT_EQ(hold("2575", "batch000000002/msg000000001"), 0);
  fs::remove(port_ / "files/batch000000001/msg000000002");  // delivered
  // This call is what prunes: with messages 1 and 3 held and 2 removed, batch 1 is an empty
  // directory, and batch 2 has lost its only message too, so nothing is found. The release must
  // then create batch 1 again.
  ASSERT_TRUE(mllp::getFirstNonEmptyMsgBatch(port_, nullptr, platform::RealDisk()).first.empty());
  ASSERT_FALSE(fs::exists(port_ / "files/batch000000001")) << "the test meant the batch pruned";
  writeFile(port_ / "files/batch000000002/msg000000002", "later");

  EXPECT_EQ(release("2575", "--all"), 0);
  EXPECT_EQ(out_.str(), "released port2575 batch000000001/msg000000001\nreleased port2575 batch000000001/msg000000003\n"
                        "released port2575 batch000000002/msg000000001\n");
  // Two entries are expected although four messages are queued, because only the first non-empty
  // batch is returned: messages 1 and 3 of batch 1. Both messages of batch 2, the released one and
  // "later", come after them.
  auto [first, err] = mllp::getFirstNonEmptyMsgBatch(port_, nullptr, platform::RealDisk());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], port_ / "files/batch000000001/msg000000001");
  EXPECT_EQ(first[1], port_ / "files/batch000000001/msg000000003");
  EXPECT_EQ(names("held"), std::vector<std::string>{});
}

TEST_F(HoldCommandTest, RefusalsChangeNothing) {
  ASSERT_EQ(hold("2575", "batch000000002/msg000000001"), 0);
  // Puts the same name in files and in held, which sets up the last case: a release that would
  // have to overwrite a queued message. The different contents let the end of the test prove that
  // neither copy was touched.
  writeFile(port_ / "files/batch000000002/msg000000001", "a newer message under the held one's name");
  // Drops the line of the hold made during setup, so the final check sees only what the refused
  // commands wrote.
  journal_.clear();
  struct Case {
    const char* what;
    bool isHold;
    const char* port;
    const char* file;
    const char* wantError;
  } cases[] = {
      {"unknown port", true, "2599", "msg000000002", "no port 2599 under "},
      {"no port number", true, "portal", "msg000000002", "no port portal under "},
      {"unknown file", true, "2575", "batch000000001/msg000000009", "no message batch000000001/msg000000009 in "},
      {"a name that is no message's", true, "2575", "../../conninfo.json", "\"../../conninfo.json\" is not a message's name"},
      {"a batch that is no batch", true, "2575", "x/msg000000001", "\"x/msg000000001\" is not a message's name"},
      {"in two batches", true, "2575", "msg000000001", "msg000000001 is in more than one batch"},
      {"held already", true, "2575", "batch000000001/msg000000009", "no message"},
      {"release of one not held", false, "2575", "msg000000003", "no message msg000000003 in "},
      {"release over a queued file", false, "port2575", "batch000000002/msg000000001",
       "batch000000002/msg000000001 is already in "},
  };
  // The cases share one tree and nothing is reset between them. That works only because each one
  // must leave it unchanged, which the before and after lists check.
  for (const Case& c : cases) {
    const auto filesBefore = names("files");
    const auto heldBefore = names("held");
    EXPECT_EQ(c.isHold ? hold(c.port, c.file, true) : release(c.port, c.file, true), 1) << c.what;
    auto [answer, err] = ezjson::DecodeStr(out_.str());
    auto [text, textErr] = ezjson::GetString(answer, {"error"});
    // rfind with position 0 is a prefix test. The expected texts stop before the directory, since
    // the temporary path differs from run to run.
    EXPECT_EQ(text.rfind(c.wantError, 0), 0u) << c.what << ": " << text;
    EXPECT_EQ(names("files"), filesBefore) << c.what;
    EXPECT_EQ(names("held"), heldBefore) << c.what;
  }
  EXPECT_EQ(readFile(port_ / "files/batch000000002/msg000000001"), "a newer message under the held one's name");
  EXPECT_EQ(readFile(port_ / "held/batch000000002/msg000000001"), message("cid-batch000000002/msg000000001"));
  EXPECT_TRUE(journal_.empty());
}

// While the uploader holds the port (a turn under way), a hold waits for it, and gives up with a
// clear answer when the turn outlasts the wait.
TEST_F(HoldCommandTest, APortBusyForLongerThanTheWaitIsSaidAndLeftAlone) {
  // Takes the same lock the uploader would, through the same locking settings, so the command
  // meets a port that is really locked. The lock lasts as long as the turn object lives.
  auto [turn, err] = mllp::LockPort(env_.locking, port_);
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(hold("2575", "batch000000001/msg000000001"), 1);
  EXPECT_EQ(out_.str(), "hold failed: the relay is delivering from port2575; try again\n");
  EXPECT_EQ(names("held"), std::vector<std::string>{});
  // Frees the lock; the same hold then succeeds, which shows that the refusal left nothing behind
  // that blocks a second try.
  turn.reset();
  EXPECT_EQ(hold("2575", "batch000000001/msg000000001"), 0);
}

// The journal line is the record, not the move: a journal that cannot be written is said, and the
// message stays where it was moved.
TEST_F(HoldCommandTest, AnUnwritableJournalIsSaidButTheMoveStands) {
  journalErr_ = errs::Error::New("disk full");
  EXPECT_EQ(hold("2575", "batch000000001/msg000000001"), 1);
  // Both facts are printed, the move first and then the failure, and the exit code is 1 because
  // not everything asked was done. Trying the hold again would not help: the message is no longer
  // in the queue.
  EXPECT_EQ(out_.str(), "held port2575 batch000000001/msg000000001\nhold failed: batch000000001/msg000000001 was held "
                        "but its journal line was not written: disk full\n");
  EXPECT_EQ(names("held"), std::vector<std::string>{"batch000000001/msg000000001"});
}

}  // namespace
}  // namespace ks_hl7socket
