#include "mllp/outgoing/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks6api/ksdoc.h"
#include "mllp/outgoing/scan.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "testing/log_capture.h"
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
  fs::path batch(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "batch%09d", n);
    return port_ / "files" / name;
  }

  ks6api_testing::FakeServer server_;
  testing_support::TempDir dir_;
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
  writeFile(batch(2) / "tmpmsg000000003", "half a mess");
  auto sess = loggedIn();

  auto [count, err] = checkPortDir(*sess, port_);

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 5);
  std::vector<savedDoc> docs = savedDocs(server_);
  ASSERT_EQ(docs.size(), queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(docs[i].name, queue[i].first.filename().string()) << i;
    EXPECT_TRUE(docs[i].bytes == queue[i].second) << "message " << i << " arrived changed";
    EXPECT_FALSE(fs::exists(queue[i].first)) << i;
  }
  EXPECT_FALSE(fs::exists(batch(1)));
  EXPECT_TRUE(fs::exists(batch(2) / "tmpmsg000000003"));
  auto ids = server_.DocIds();
  EXPECT_EQ(countOf(ids, "HL7_Socket_Document_Empty"), 5u);
  EXPECT_EQ(countOf(ids, "HL7_Socket_Document_Add"), 5u);
  // Both requests name only the document; the save carries the document beside "params", with the
  // file's name in row 0 and the token the empty document came with.
  size_t saves = 0;
  for (const ezjson::JsonMap& req : ezjson::GetArrayOfMaps(server_.State(), {"requests"}).first) {
    const std::string id = ezjson::GetString(req, {"docId"}).first;
    if (id != "HL7_Socket_Document_Empty" && id != "HL7_Socket_Document_Add") {
      continue;
    }
    auto params = ezjson::GetMap(req, {"params"}).first;
    EXPECT_EQ(params->size(), 1u) << id;
    if (id == "HL7_Socket_Document_Add") {
      auto doc = ezjson::GetMap(req, {"document"}).first;
      EXPECT_EQ(ks6api::StrFieldFromDoc(0, "hl7_dc_name", doc).first, queue[saves].first.filename().string());
      EXPECT_FALSE(ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first.empty());
      ++saves;
    }
  }
  EXPECT_EQ(saves, 5u);
}

TEST_F(DeliveryTest, NothingQueuedSendsNothing) {
  fs::create_directories(batch(1));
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
    auto sess = loggedIn();
    const size_t uploadsBefore = countOf(server_.DocIds(), "File_Database_Store");
    server_.Config(c.knobs);
    auto [count, err] = checkPortDir(*sess, port_);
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

TEST_F(DeliveryTest, AnUndeletableDeliveredFileIsLoggedOnceAndNeverSentAgain) {
  writeFile(batch(1) / "msg000000001", "MSH|^~\\&|A\n");
  writeFile(batch(1) / "msg000000002", "MSH|^~\\&|B\n");
  writeFile(batch(2) / "msg000000001", "MSH|^~\\&|C\n");
  writeFile(batch(2) / "msg000000002", "MSH|^~\\&|D\n");
  // In the newest batch, which is never pruned (pruning an older one would delete it regardless).
  const fs::path stuck = batch(2) / "msg000000001";
  bool locked = true;
  int stuckRemovals = 0;
  UndeletedFiles undeleted([&](const fs::path& file) {
    if (file == stuck) {
      ++stuckRemovals;
      if (locked) {
        return std::make_error_code(std::errc::permission_denied);
      }
    }
    return removeFromDisk(file);
  });
  testing_support::LogCapture log;
  auto sess = loggedIn();

  auto [count, err] = checkPortDir(*sess, port_, undeleted);

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 4) << "the files after it are delivered in the same call";
  std::vector<savedDoc> docs = savedDocs(server_);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].bytes, "MSH|^~\\&|A\n");
  EXPECT_EQ(docs[1].bytes, "MSH|^~\\&|B\n");
  EXPECT_EQ(docs[2].bytes, "MSH|^~\\&|C\n");
  EXPECT_EQ(docs[3].bytes, "MSH|^~\\&|D\n");
  ASSERT_EQ(log.With("wkd7pe").size(), 1u) << log.All();
  EXPECT_NE(log.With("wkd7pe")[0].find("batch000000002"), std::string::npos);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(undeleted.size(), 1u);

  // A later call (the next check) sends nothing again and only tries the deletion once more.
  auto [again, againErr] = checkPortDir(*sess, port_, undeleted);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(savedDocs(server_).size(), 4u);
  EXPECT_EQ(log.With("wkd7pe").size(), 1u) << "logged once";

  locked = false;
  auto [found, scanErr] = hasFiles(dir_.path(), [&](const fs::path& f) { return undeleted.passOver(f); });
  EXPECT_FALSE(scanErr) << scanErr.Text();
  EXPECT_FALSE(found);
  EXPECT_FALSE(fs::exists(stuck)) << "deleted once it could be";
  EXPECT_EQ(undeleted.size(), 0u);
  EXPECT_EQ(countOf(server_.DocIds(), "HL7_Socket_Document_Add"), 4u);
  EXPECT_GE(stuckRemovals, 3);
}

}  // namespace
}  // namespace mllp
