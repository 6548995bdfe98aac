/*
 * Runs readMsgAndMakeReply against a loopback TCP connection and checks what it returns, saves and
 * logs. Each case writes a settings file, lets a client send fixed bytes, calls the reader a set
 * number of times on the server side and compares the outcomes with literals. The time and control
 * id of a reply vary from run to run, so replies are masked before they are compared. The settings
 * store outlives the connection, which lets a case look afterwards at the envelope bytes that were
 * learned and saved.
 */
#include "mllp/incoming/read.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mllp/incoming/testing/loopback.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Twelve fields, 67 bytes. The field count matters, since a header with eleven fields is answered
// with an empty frame, and the size test derives its limits from the length.
const std::string kMsh = "MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501||ADT^A01^ADT_A01|1234|P|2.5";
// The masked reply to kMsh: LAB and RELAY have changed places, NORTH and SOUTH have not, and MSA
// carries the received control id 1234.
const std::string kAck = "MSH|^~\\&|RELAY|NORTH|LAB|SOUTH|NOW||ACK^A01|CTRLID|P|2.5\nMSA|AA|1234\n";
const std::string kVT = "\x0b";
const std::string kEnd = "\x1c\r";

// Replaces the time and the control id only where they have the expected shape, so
// "|202405011230||ACK^A01|K7Q2M9ZT|" becomes "|NOW||ACK^A01|CTRLID|". A reply with, say, a
// seven-character id stays as it is and fails the comparison.
std::string masked(const std::string& reply) {
  static const std::regex variable(R"(\|\d{12}\|\|(ACK[^|]*)\|[A-Z][A-Z0-9]{7}\|)");
  return std::regex_replace(reply, variable, "|NOW||$1|CTRLID|");
}

std::string compact(const ezjson::JsonMap& m) { return ezjson::Byteify(m, false).first; }

// The envelope keys of a settings map, in key order, compact.
std::string envelope(const ezjson::JsonMap& m) {
  ezjson::JsonMap only = ezjson::NewMap();
  for (const char* key : {"mllpEndBytes", "mllpReplyBytes", "mllpStartBytes"}) {
    // A missing key is left out rather than shown as empty, so a case can tell "never saved" from
    // a saved empty list.
    if (m->count(key)) {
      (*only)[key] = m->at(key);
    }
  }
  return compact(only);
}

// A ReadOutcome reduced to what the tests compare: the error as its text and the reply masked.
struct Outcome {
  std::string msg;
  std::string reply;
  std::string readErr;
  bool ended = false;
};

// Sends `input` from a client on a loopback connection, then calls readMsgAndMakeReply `calls`
// times on the server side, with the given timers (short ones by default) and settings store.
std::vector<Outcome> readFromLoopback(Settings& store, const std::string& input, int calls,
                                      bool closeAfterSending = false, ReceiveTimings timings = ShortTimings()) {
  asio::io_context io;
  // Stays open until this function returns unless closeAfterSending is set, so a reader that runs
  // out of bytes sees a silent peer, not the end of the stream.
  tcp::socket client(io);
  auto conn = LoopbackConnection(io, client, store, input, closeAfterSending, std::move(timings));
  std::vector<Outcome> outcomes;
  // The connection, count and result pointer are parameters, so they are copied into the
  // coroutine's frame; the outcomes vector they point to outlives io.run().
  auto reader = [](std::shared_ptr<Connection> c, int n, std::vector<Outcome>* out) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      // The same connection serves each call, so bytes read beyond one message must still be there
      // for the next.
      ReadOutcome got = co_await readMsgAndMakeReply(c);
      out->push_back({got.msg, masked(got.reply), got.readErr.Text(), got.ended});
    }
  };
  asio::co_spawn(io, reader(conn, calls, &outcomes), asio::detached);
  // Returns once no work is left, that is after the reader has made its last call; only then are
  // the outcomes complete.
  io.run();
  return outcomes;
}

class Reader : public ::testing::Test {
 protected:
  // Opens a store on the given JSON, or on no file at all for nullptr, in which case the defaults
  // apply.
  std::unique_ptr<Settings> storeWith(const char* json) {
    // The cases of one test share the directory, so what an earlier case saved must go first.
    fs::remove(file_);
    if (json) {
      fs::create_directories(file_.parent_path());
      // The stream is a temporary, closed at the end of this statement, so the text is on disk
      // before the store is given the path.
      std::ofstream(file_, std::ios::binary) << json;
    }
    return NewSettings(platform::RealDisk(), file_);
  }

  testing_support::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  fs::path file_ = dir_.path() / "conninfo.json";
};

// One call per case unless the case says more; the envelope columns are the saved settings after.
TEST_F(Reader, Table) {
  // Serves both as input and as the expected result, so it has to match the compact output of
  // envelope() exactly, key order included.
  const char* known = R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})";
  // Two learning cases need a trace. Without a start byte the M of MSH (77) becomes it; M is then
  // trimmed from the text, "SH|" remains and the message is refused, yet 77 stays saved. Without
  // end bytes, a message following at once gives its own start byte 11 away as a third end byte,
  // so the second read no longer finds a start byte and is refused too.
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no file, the defaults
    std::string input;
    std::vector<Outcome> want;
    std::string envelopeAfter;  // "" when no file may be written
  } cases[] = {
      {"default envelope, segments separated by carriage returns alone",
       nullptr,
       kVT + kMsh + "\rPID|1\r" + kEnd,
       {{kMsh + "\rPID|1\n", kVT + kAck + kEnd, ""}},
       ""},
      {"line feeds and an empty line in the middle",
       known,
       kVT + kMsh + "\r\nPID|1\n\nPV1|dropped\n" + kEnd,
       {{kMsh + "\nPID|1\n", kVT + kAck + kEnd, ""}},
       known},
      {"back to back messages are read one per call, nothing lost",
       known,
       kVT + kMsh + kEnd + kVT + kMsh + "\rPID|2" + kEnd,
       {{kMsh + "\n", kVT + kAck + kEnd, ""}, {kMsh + "\rPID|2\n", kVT + kAck + kEnd, ""}},
       known},
      {"no start byte setting: the first byte received becomes it",
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13]})",
       kMsh + kEnd,
       {{"", "", ""}},
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[77]})"},
      {"empty start byte list counts as missing",
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[]})",
       kVT + kMsh + kEnd,
       {{kMsh + "\n", kVT + kAck + kEnd, ""}},
       known},
      {"no end bytes, the sender waits: [28, 13] stored",
       R"({"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})",
       kVT + kMsh + kEnd,
       {{kMsh + "\n", kVT + kAck + kEnd, ""}},
       known},
      {"no end bytes, the next message follows at once: [28, 13, 11] learned, then refused",
       R"({"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})",
       kVT + kMsh + kEnd + kVT + kMsh + kEnd,
       {{kMsh + "\n", kVT + kAck + kEnd, ""}, {"", "", ""}},
       R"({"mllpEndBytes":[28,13,11],"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})"},
      {"learning refuses a second end byte other than 13",
       R"({"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})",
       kVT + kMsh + "\x1c\n",
       {{"", "", ""}},
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})"},
      {"no reply bytes: a copy of the end bytes, including a learned third one",
       R"({"mllpStartBytes":[11]})",
       kVT + kMsh + kEnd + "\x07",
       {{kMsh + "\n", kVT + kAck + kEnd + "\x07", ""}},
       R"({"mllpEndBytes":[28,13,7],"mllpReplyBytes":[28,13,7],"mllpStartBytes":[11]})"},
      {"empty reply bytes: the ACK has no trailer",
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[],"mllpStartBytes":[11]})",
       kVT + kMsh + kEnd,
       {{kMsh + "\n", kVT + kAck, ""}},
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[],"mllpStartBytes":[11]})"},
      {"two start bytes: only the first is compared, the second is trimmed",
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11,12]})",
       kVT + "\x0c" + kMsh + kEnd,
       {{kMsh + "\n", kVT + "\x0c" + kAck + kEnd, ""}},
       R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11,12]})"},
      {"eleven fields: stored, answered with an empty frame",
       known,
       kVT + "MSH|^~\\&|A|B|C|D|T||ADT|9|P" + kEnd,
       {{"MSH|^~\\&|A|B|C|D|T||ADT|9|P\n", kVT + kEnd, ""}},
       known},
      {"five encoding characters",
       known,
       kVT + "MSH|^~\\&#|A|B|C|D|T||ORU^R01|9|P|2.5" + kEnd,
       {{"MSH|^~\\&#|A|B|C|D|T||ORU^R01|9|P|2.5\n",
         kVT + "MSH|^~\\&#C|B|A|D|NOW||ACK^R01|CTRLID|P|2.5\nMSA|AA|9\n" + kEnd, ""}},
       known},
      {"bytes without the start byte are refused", known, "PID|1" + kEnd, {{"", "", ""}}, known},
      {"first line not MSH is refused", known, kVT + "PID|1\rMSH|x" + kEnd, {{"", "", ""}}, known},
      {"nothing sent: idle", known, "", {{"", "timeout", "i/o timeout"}}, known},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = storeWith(c.settings);
    // The length of the want list decides how often the reader is called, so a further expected
    // outcome also means a further read.
    std::vector<Outcome> got = readFromLoopback(*store, c.input, static_cast<int>(c.want.size()));
    // Stops the test here on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].msg, c.want[i].msg);
      EXPECT_EQ(got[i].reply, c.want[i].reply);
      EXPECT_EQ(got[i].readErr, c.want[i].readErr);
    }
    // With the defaults nothing is missing from the envelope, so reading must not create a
    // settings file.
    if (c.envelopeAfter.empty()) {
      EXPECT_FALSE(fs::exists(file_));
    } else {
      EXPECT_EQ(envelope(store->GetMap()), c.envelopeAfter);
    }
  }
}

// A message longer than maxMessageBytes is refused with one line that names the port, the size and
// the connection but quotes nothing; at the bound it is stored.
TEST_F(Reader, MessageSizeBound) {
  // The limit counts the text without its envelope: 70 bytes are sent, but a limit of 67 accepts
  // the message and 66 refuses it, reporting 67 received.
  const std::string exact = std::to_string(kMsh.size());
  const std::string under = std::to_string(kMsh.size() - 1);
  struct Case {
    std::string settings;
    Outcome want;
    std::size_t refusalLines;
  } cases[] = {
      {R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11],"maxMessageBytes":)" + exact + "}",
       {kMsh + "\n", kVT + kAck + kEnd, ""}, 0},
      {R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11],"maxMessageBytes":)" + under + "}",
       {"", "", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Made anew for each case, so a refusal logged by one is not counted in the next.
    testing_support::LogCapture log;
    auto store = storeWith(c.settings.c_str());
    std::vector<Outcome> got = readFromLoopback(*store, kVT + kMsh + kEnd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, c.want.msg);
    EXPECT_EQ(got[0].reply, c.want.reply);
    std::vector<std::string> refusals = log.With("qzmbxa");
    ASSERT_EQ(refusals.size(), c.refusalLines);
    if (!refusals.empty()) {
      EXPECT_NE(refusals[0].find("bytes received " + exact + " limit " + under + " socket id"), std::string::npos)
          << refusals[0];
      EXPECT_EQ(refusals[0].find("MSH"), std::string::npos) << refusals[0];
    }
  }
}

// A message still incomplete when its whole-message deadline has passed is refused, though bytes
// keep coming; before the deadline a pause makes it idle as ever. The clock jumps an hour per look.
TEST_F(Reader, WholeMessageDeadline) {
  struct Case {
    std::chrono::hours step;
    Outcome want;
  } cases[] = {
      {1h, {"", "", ""}},
      {0h, {"", "timeout", "i/o timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.count());
    testing_support::LogCapture log;
    auto store = storeWith(
        R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11],"messageDeadlineSeconds":60})");
    ReceiveTimings timings = ShortTimings();
    // Shared through a pointer because the timings are copied on their way to the connection; each
    // copy of the function must move the same clock.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    // With a step of one hour, the second look is already past the 60-second deadline. With a step
    // of zero the deadline never comes, and the short byte wait ends the read as idle.
    timings.now = [clock, step = c.step] { return *clock += step; };
    // The input has a start byte but no end bytes, so the message can never be complete.
    std::vector<Outcome> got = readFromLoopback(*store, kVT + "MSH|never ends", 1, false, timings);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reply, c.want.reply);
    EXPECT_EQ(got[0].readErr, c.want.readErr);
    EXPECT_EQ(log.With("tvnrke").size(), c.want.reply.empty() ? 1u : 0u);
  }
}

// Learning logs the first message and its reply, as text and as bytes.
TEST_F(Reader, LearningLogsTheFirstMessageAndResponse) {
  testing_support::LogCapture log;
  // Only the start byte is known, so the end and reply bytes have to be learned, which is what
  // triggers these log lines.
  auto store = storeWith(R"({"mllpStartBytes":[11]})");
  readFromLoopback(*store, kVT + "MSH|^~\\&|A|B|C|D|T||ADT|9|P" + kEnd, 1);
  std::vector<std::string> lines = log.Texts();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ouefki First Message:  MSH|^~\\&|A|B|C|D|T||ADT|9|P");
  EXPECT_EQ(lines[1].rfind("wkdgvc As Bytes:  [11 77 83 72 124 ", 0), 0u) << lines[1];
  // The logged bytes stop at the first end byte, 28; the 13 after it is not among them.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), " 28]") << lines[1];
  // The header has eleven fields, so no acknowledgement text can be made and the reply below is a
  // bare frame: 11, then 28 and 13 copied from the learned end bytes.
  EXPECT_EQ(lines[2].rfind("wipasp Invalid MSH:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "jfdkfj First Response \\x0B\\x1C\\x0D");
  EXPECT_EQ(lines[4], "dkjjrl As Bytes:  [11 28 13]");
}

// A peer that has closed is reported as end of stream at once, whether between messages or inside
// one: with retries the reads below would wait out their hour-long deadline.
TEST_F(Reader, ClosedPeerEndsTheReadAtOnce) {
  auto store = storeWith(R"({"mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11]})");
  ReceiveTimings patient;
  patient.byteWait = 1h;
  patient.readDeadline = 1h;
  patient.retryPause = 1h;
  // One whole message and the beginning of another, then the close. The first call must still
  // deliver the whole message although the stream is already over.
  std::vector<Outcome> got = readFromLoopback(*store, kVT + kMsh + kEnd + kVT + "MSH|cut", 2, true, patient);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg, kMsh + "\n");
  // The end of the stream shares the idle reply "timeout"; the error text and the ended flag are
  // what set it apart from a pause.
  EXPECT_EQ(got[1].reply, "timeout");
  EXPECT_EQ(got[1].readErr, "EOF");
  EXPECT_TRUE(got[1].ended);
}

}  // namespace
}  // namespace mllp
