#include "mllp/outgoing/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ks6api/ksdoc.h"
#include "mllp/store/queue_reader.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "platform/testing/fake_disks.h"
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
  platform::testing::FaultyDisk disk(platform::RealDisk());
  disk.refuse = [&](platform::testing::DiskOp op, const fs::path& file) {
    if (op != platform::testing::DiskOp::kRemove || file != stuck) {
      return false;
    }
    ++stuckRemovals;
    return locked;
  };
  UndeletedFiles undeleted(disk);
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

// The server's record of the API requests of one kind.
std::vector<ezjson::JsonMap> requestsFor(ks6api_testing::FakeServer& server, const std::string& id) {
  std::vector<ezjson::JsonMap> found;
  for (const ezjson::JsonMap& req : ezjson::GetArrayOfMaps(server.State(), {"requests"}).first) {
    if (ezjson::GetString(req, {"docId"}).first == id) {
      found.push_back(req);
    }
  }
  return found;
}

int64_t eventOf(const ezjson::JsonMap& req, const char* which) { return ezjson::GetInt(req, {which}).first; }

// The file names of the saves the server was asked for, in order.
std::vector<std::string> savesSent(ks6api_testing::FakeServer& server) {
  std::vector<std::string> names;
  for (const ezjson::JsonMap& req : requestsFor(server, "HL7_Socket_Document_Add")) {
    names.push_back(ks6api::StrFieldFromDoc(0, "hl7_dc_name", ezjson::GetMap(req, {"document"}).first).first);
  }
  return names;
}

// Every request the server received has had its reply: nothing of the call is still under way.
void expectAllAnswered(ks6api_testing::FakeServer& server) {
  for (const ezjson::JsonMap& req : ezjson::GetArrayOfMaps(server.State(), {"requests"}).first) {
    EXPECT_GT(eventOf(req, "answered"), 0) << ezjson::GetString(req, {"docId"}).first << " still under way";
  }
}

// The one logged-in session's record at the server.
ezjson::JsonMap theSession(ks6api_testing::FakeServer& server) {
  const ezjson::JsonMap sessions = ezjson::GetMap(server.State(), {"sessions"}).first;
  for (const auto& [id, value] : *sessions) {
    const ezjson::JsonMap* sess = value.As<ezjson::JsonMap>();
    if (sess != nullptr && ezjson::GetBool(*sess, {"loggedIn"}).first) {
      return *sess;
    }
  }
  return ezjson::NewMap();
}

std::unique_ptr<ks6api::Session> loginTo(ks6api_testing::FakeServer& server) {
  auto sess = server.NewSession();
  errs::Error err = sess->Login("relay", "secret", "", "");
  EXPECT_FALSE(err) << err.Text();
  return sess;
}

std::string queueName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "msg%09d", n);
  return name;
}

// Replies come after random delays, so the uploads running ahead finish in any order.
constexpr const char* kRandomDelays = R"({"delays": {"HL7_Socket_Document_Empty": [0, 0.02],
    "File_Database_Store": [0, 0.02], "FILE_Upload_Chunk": [0, 0.02], "HL7_Socket_Document_Add": [0, 0.01]}})";

TEST(DeliveryWindowTest, SavesFollowTheQueueOneAtATimeWhileUploadsRunAhead) {
  for (int64_t window : {1, 4}) {
    SCOPED_TRACE(window);
    // A server of its own per case: under Wine, WinHTTP keeps connections per host and port across
    // sessions, and the connection count must be this session's alone.
    ks6api_testing::FakeServer server(kRandomDelays);
    ASSERT_TRUE(server.Ready());
    testing_support::TempDir dir;
    const fs::path batch1 = dir.path() / "port2575" / "files" / "batch000000001";
    const fs::path batch2 = dir.path() / "port2575" / "files" / "batch000000002";
    std::vector<std::pair<fs::path, std::string>> queue;
    for (int n = 1; n <= 10; ++n) {
      queue.emplace_back(batch1 / queueName(n), n == 4 ? bigMessage(450001) : "MSH|^~\\&|" + std::to_string(n) + "\n");
    }
    queue.emplace_back(batch2 / queueName(1), "MSH|^~\\&|B2\n");
    for (const auto& [file, bytes] : queue) {
      writeFile(file, bytes);
    }
    auto sess = loginTo(server);
    // At each deletion, how many saves the server had been asked for: the next save must wait for it.
    std::vector<size_t> savesAtRemoval;
    platform::testing::FaultyDisk disk(platform::RealDisk());
    disk.after = [&](platform::testing::DiskOp op, const fs::path&) {
      if (op == platform::testing::DiskOp::kRemove) {
        savesAtRemoval.push_back(savesSent(server).size());
      }
    };
    UndeletedFiles undeleted(disk);

    auto [count, err] = checkPortDir(*sess, dir.path() / "port2575", undeleted, {.window = window, .quickSave = {}});

    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(count, static_cast<int64_t>(queue.size()));
    std::vector<savedDoc> docs = savedDocs(server);
    ASSERT_EQ(docs.size(), queue.size());
    for (size_t i = 0; i < queue.size(); ++i) {
      EXPECT_EQ(docs[i].name, queue[i].first.filename().string()) << i;
      EXPECT_TRUE(docs[i].bytes == queue[i].second) << "message " << i << " arrived changed";
      EXPECT_FALSE(fs::exists(queue[i].first)) << i;
    }
    for (size_t i = 0; i < savesAtRemoval.size(); ++i) {
      EXPECT_EQ(savesAtRemoval[i], i + 1) << "a save was sent before message " << i << "'s file was deleted";
    }
    const std::vector<ezjson::JsonMap> saves = requestsFor(server, "HL7_Socket_Document_Add");
    for (size_t i = 1; i < saves.size(); ++i) {
      EXPECT_GT(eventOf(saves[i], "arrived"), eventOf(saves[i - 1], "answered")) << "saves " << i - 1 << " and " << i
                                                                                  << " overlap";
    }
    const ezjson::JsonMap record = theSession(server);
    const int64_t atOnce = ezjson::GetInt(record, {"mostAtOnce"}).first;
    const int64_t connections = ezjson::GetInt(record, {"connections"}).first;
    EXPECT_LE(atOnce, window);
    EXPECT_LE(connections, window);
    if (window > 1) {
      EXPECT_GT(atOnce, 1) << "nothing ran ahead";
    }
    expectAllAnswered(server);
  }
}

// Message 3 fails while messages 1 and 2 are being saved: 1 and 2 are delivered, the check stops
// at 3 with the text it has one message after another, and nothing after 3 is saved or deleted.
TEST(DeliveryWindowTest, AFailureIsReportedAtItsMessagesTurn) {
  const struct {
    const char* knobs;
    const char* wantErr;
    std::vector<std::string> savesSent;
  } cases[] = {
      {R"({"refuse": {"hl7Add:msg000000003": "X"}})", "kjtde: unable to save doc: X",
       {queueName(1), queueName(2), queueName(3)}},
      {R"({"refuse": {"announce:msg000000003": "full"}})",
       "4erjjd: Unable to upload file. kki11a: unable to upload file to DB.", {queueName(1), queueName(2)}},
      {R"({"refuse": {"chunk:2": "full"}})", "4erjjd: Unable to upload file. dkjhf: unable to upload chunk.",
       {queueName(1), queueName(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    ks6api_testing::FakeServer server(kRandomDelays);
    ASSERT_TRUE(server.Ready());
    server.Config(c.knobs);
    testing_support::TempDir dir;
    const fs::path batch = dir.path() / "port2575" / "files" / "batch000000001";
    for (int n = 1; n <= 8; ++n) {
      // Message 3 alone takes two chunks, so only its upload meets the chunk:2 refusal.
      writeFile(batch / queueName(n), n == 3 ? bigMessage(300000) : "MSH|^~\\&|" + std::to_string(n) + "\n");
    }
    auto sess = loginTo(server);

    auto [count, err] = checkPortDir(*sess, dir.path() / "port2575", {.window = 4, .quickSave = {}});

    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(savesSent(server), c.savesSent);
    ASSERT_EQ(savedDocs(server).size(), 2u);
    for (int n = 1; n <= 8; ++n) {
      EXPECT_EQ(fs::exists(batch / queueName(n)), n >= 3) << n;
    }
    expectAllAnswered(server);
  }
}

TEST(DeliveryWindowTest, AFailureAbandonsTheUploadsRunningAhead) {
  // Message 2's twenty chunks would take four seconds; message 1 fails at once.
  ks6api_testing::FakeServer server(R"({"refuse": {"announce:msg000000001": "full"},
                                        "delays": {"FILE_Upload_Chunk": 0.2}})");
  ASSERT_TRUE(server.Ready());
  testing_support::TempDir dir;
  const fs::path batch = dir.path() / "port2575" / "files" / "batch000000001";
  writeFile(batch / queueName(1), "MSH|^~\\&|1\n");
  writeFile(batch / queueName(2), bigMessage(20 * 204800));
  auto sess = loginTo(server);

  auto [count, err] =
      checkPortDir(*sess, dir.path() / "port2575", {.window = 2, .windowBytes = int64_t{64} << 20, .quickSave = {}});

  EXPECT_EQ(err.Text(), "4erjjd: Unable to upload file. kki11a: unable to upload file to DB.");
  EXPECT_EQ(count, 0);
  EXPECT_LT(requestsFor(server, "FILE_Upload_Chunk").size(), 20u);
  EXPECT_TRUE(savesSent(server).empty());
  EXPECT_TRUE(fs::exists(batch / queueName(1)));
  EXPECT_TRUE(fs::exists(batch / queueName(2)));
  expectAllAnswered(server);
}

TEST(DeliveryWindowTest, ALargeMessageWaitsUntilItIsAloneInTheWindow) {
  ks6api_testing::FakeServer server(kRandomDelays);
  ASSERT_TRUE(server.Ready());
  testing_support::TempDir dir;
  const fs::path batch = dir.path() / "port2575" / "files" / "batch000000001";
  for (int n = 1; n <= 6; ++n) {
    writeFile(batch / queueName(n), n == 3 ? bigMessage(450001) : "MSH|^~\\&|" + std::to_string(n) + "\n");
  }
  auto sess = loginTo(server);

  auto [count, err] = checkPortDir(*sess, dir.path() / "port2575", {.window = 4, .windowBytes = 100000, .quickSave = {}});

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 6);
  // Message 3 was announced only after message 2's save was answered, and message 4's empty
  // document was asked for only after message 3's save.
  const std::vector<ezjson::JsonMap> saves = requestsFor(server, "HL7_Socket_Document_Add");
  const std::vector<ezjson::JsonMap> announcements = requestsFor(server, "File_Database_Store");
  const std::vector<ezjson::JsonMap> empties = requestsFor(server, "HL7_Socket_Document_Empty");
  ASSERT_EQ(saves.size(), 6u);
  ASSERT_EQ(empties.size(), 6u);
  ASSERT_EQ(announcements.size(), 6u);
  for (const ezjson::JsonMap& a : announcements) {
    if (ks6api::StrFieldFromDoc(0, "FileName", ezjson::GetMap(a, {"params", "Document"}).first).first ==
        queueName(3)) {
      EXPECT_GT(eventOf(a, "arrived"), eventOf(saves[1], "answered"));
    }
  }
  EXPECT_GT(eventOf(empties[3], "arrived"), eventOf(saves[2], "answered"));
}

// After a save answered within quickSave the window takes one message at a time: messages not yet
// running ahead are prepared only when their turn comes, after the save before them.
TEST(DeliveryWindowTest, AfterAQuickSaveNothingMoreRunsAhead) {
  ks6api_testing::FakeServer server;
  ASSERT_TRUE(server.Ready());
  testing_support::TempDir dir;
  const fs::path batch = dir.path() / "port2575" / "files" / "batch000000001";
  for (int n = 1; n <= 8; ++n) {
    writeFile(batch / queueName(n), "MSH|^~\\&|" + std::to_string(n) + "\n");
  }
  auto sess = loginTo(server);

  auto [count, err] = checkPortDir(*sess, dir.path() / "port2575", {.window = 4, .quickSave = std::chrono::hours(1)});

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 8);
  const std::vector<ezjson::JsonMap> saves = requestsFor(server, "HL7_Socket_Document_Add");
  const std::vector<ezjson::JsonMap> empties = requestsFor(server, "HL7_Socket_Document_Empty");
  ASSERT_EQ(saves.size(), 8u);
  ASSERT_EQ(empties.size(), 8u);
  // Messages 2 to 4 ran ahead before the first save; from message 5 on each waited for the save
  // before it.
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_GT(eventOf(empties[i], "arrived"), eventOf(saves[i - 1], "answered")) << "message " << i + 1;
  }
  expectAllAnswered(server);
}

}  // namespace
}  // namespace mllp
