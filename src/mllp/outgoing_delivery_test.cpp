/*
 * Runs checkPortDir against a fake server and a temporary port directory, then compares three
 * things: the returned count and error, what the server recorded, and which files are left on
 * disk. The tests cover a full queue, an empty one, a failure at several steps of the exchange,
 * and a local file that cannot be deleted. Fake server settings changed through Config stay in
 * force until changed back, and its record of document ids grows over a whole test.
 */
#include "mllp/outgoing_delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mllp/outgoing_testenv.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()) << "fake server did not start"; }

  std::unique_ptr<ks6api::Session> loggedIn() {
    auto sess = server_.NewSession();
    errs::Error err = sess->Login("relay", "secret", "", "");
    EXPECT_FALSE(err) << err.Text();
    return sess;
  }
  // Zero-padded to nine digits, so name order is number order: batch(2) gives
  // files/batch000000002, which sorts before batch000000010.
  fs::path batch(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "batch%09d", n);
    return port_ / "files" / name;
  }

  ks6api_testing::FakeServer server_;
  testing_support::TempDir dir_;
  // Declared after dir_, because members are initialized in declaration order and this path is
  // built from dir_.
  const fs::path port_ = dir_.path() / "port2575";
};

TEST_F(DeliveryTest, DeliversEveryBatchInOrderAndKeepsTheNewestDirectory) {
  const std::vector<std::pair<fs::path, std::string>> queue = {
      {batch(1) / "msg000000001", "MSH|^~\\&|A|B\nPID|1\n"},
      {batch(1) / "msg000000002", bigMessage(300000)},
      {batch(1) / "msg000000003", "MSH|^~\\&|C\n"},
      {batch(2) / "msg000000001", "MSH|^~\\&|D\n"},
      {batch(2) / "msg000000002", "MSH|^~\\&|E\r\n\xc3\xa9\n"},
  };
  for (const auto& [file, bytes] : queue) {
    writeFile(file, bytes);
  }
  // A sixth file under a temporary name: it must be neither counted nor sent, and must still be
  // there afterwards.
  writeFile(batch(2) / "tmpmsg000000003", "half a mess");
  auto sess = loggedIn();

  auto [count, err] = checkPortDir(*sess, port_);

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 5);
  std::vector<savedDoc> docs = savedDocs(server_);
  // Fatal on a mismatch, since the loop below indexes docs by the queue's positions.
  ASSERT_EQ(docs.size(), queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(docs[i].name, queue[i].first.filename().string()) << i;
    EXPECT_TRUE(docs[i].bytes == queue[i].second) << "message " << i << " arrived changed";
    EXPECT_FALSE(fs::exists(queue[i].first)) << i;
  }
  // The emptied older batch directory is removed, while batch 2, the newest, stays.
  EXPECT_FALSE(fs::exists(batch(1)));
  EXPECT_TRUE(fs::exists(batch(2) / "tmpmsg000000003"));
  auto ids = server_.DocIds();
  EXPECT_EQ(countOf(ids, "HL7_Socket_Document_Empty"), 5u);
  EXPECT_EQ(countOf(ids, "HL7_Socket_Document_Add"), 5u);
}

TEST_F(DeliveryTest, NothingQueuedSendsNothing) {
  fs::create_directories(batch(1));
  // Not logged in, so an empty id list afterwards shows that the call itself sent nothing.
  auto sess = server_.NewSession();
  auto [count, err] = checkPortDir(*sess, port_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(server_.DocIds().empty());
}

TEST_F(DeliveryTest, AFailureStopsThePortAndKeepsTheFile) {
  const struct {
    const char* knobs;
    const char* wantErr;  // whole text, or a prefix when it ends in "*"
    size_t uploads;       // announcements the server saw
  } cases[] = {
      {R"({"refuse": {"hl7Add": "X"}})", "kjtde: unable to save doc: X", 1},
      {R"({"refuse": {"hl7Add": null}})", "kjtde: unable to save doc: ", 1},
      {R"({"refuse": {"hl7Empty": null}})", "dkjfh: unable to get empty doc. ", 0},
      {R"({"refuse": {"hl7Empty": "closed"}})", "dkjfh: unable to get empty doc. closed", 0},
      {R"({"hl7NoToken": true})", "dkjsfh: Document is missing filetoken.", 0},
      {R"({"refuse": {"announce": "full"}})", "4erjjd: Unable to upload file. *", 1},
      {R"({"replyShape": "twoCmds"})", "sdjfje: cmds can only contain 1 element", 0},
  };
  const fs::path file = batch(1) / "msg000000001";
  writeFile(file, "MSH|^~\\&|A\n");
  for (const auto& c : cases) {
    // Logged in before the failure is configured, so that the delivery meets it and not the login.
    auto sess = loggedIn();
    // The ids add up over the cases, so each case is measured by the difference. A refused save
    // comes after the upload and counts 1; a failure to get the empty document comes before it and
    // counts 0.
    const size_t uploadsBefore = countOf(server_.DocIds(), "File_Database_Store");
    server_.Config(c.knobs);
    auto [count, err] = checkPortDir(*sess, port_);
    // Restores normal replies before anything is asserted, so the next case's login and the final
    // delivery are not refused.
    server_.Config(R"({"refuse": {}, "hl7NoToken": false, "replyShape": "normal"})");
    std::string want = c.wantErr;
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_EQ(err.Text().rfind(want, 0), 0u) << c.knobs << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), want) << c.knobs;
    }
    EXPECT_EQ(count, 0) << c.knobs;
    EXPECT_TRUE(fs::exists(file)) << c.knobs;
    EXPECT_EQ(countOf(server_.DocIds(), "File_Database_Store") - uploadsBefore, c.uploads) << c.knobs;
  }
  // The file that failed is the first one the next call takes.
  auto sess = loggedIn();
  auto [count, err] = checkPortDir(*sess, port_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(savedDocs(server_).size(), 1u);
  EXPECT_EQ(savedDocs(server_)[0].bytes, "MSH|^~\\&|A\n");
}

// The server has accepted the first message when its removal fails, so the count is 1 although an
// error is returned. The delivery ends there: one removal is tried, and the second file is not
// sent.
TEST_F(DeliveryTest, AnUndeletableDeliveredFileIsSentOncePerCall) {
  writeFile(batch(1) / "msg000000001", "MSH|^~\\&|A\n");
  writeFile(batch(1) / "msg000000002", "MSH|^~\\&|B\n");
  auto sess = loggedIn();
  int removals = 0;
  auto [count, err] = checkPortDir(*sess, port_, [&removals](const fs::path&) {
    ++removals;
    return std::make_error_code(std::errc::permission_denied);
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(err.Text().rfind("wkd7pe: ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("msg000000001"), std::string::npos) << err.Text();
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(savedDocs(server_).size(), 1u);
}

}  // namespace
}  // namespace mllp
