#include "mllp/outgoing/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks6api/ksdoc.h"
#include "ks6api/testing/fake_server_fixture.h"
#include "mllp/journal/testing/recording_journal.h"
#include "mllp/store/queue_reader.h"
#include "mllp/outgoing/testing/scripted_api.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "platform/testing/fake_disks.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

class DeliveryTest : public ks6api_testing::FakeServerTest {
 protected:
  fs::path batch(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "batch%09d", n);
    return port_ / "files" / name;
  }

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

  auto [count, err] = checkPortDir(*sess, platform::RealDisk(), port_);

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
  auto [count, err] = checkPortDir(*sess, platform::RealDisk(), port_);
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
    auto [count, err] = checkPortDir(*sess, platform::RealDisk(), port_);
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
  auto [count, err] = checkPortDir(*sess, platform::RealDisk(), port_);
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

  auto [count, err] = checkPortDir(*sess, disk, port_, undeleted);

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
  auto [again, againErr] = checkPortDir(*sess, disk, port_, undeleted);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(savedDocs(server_).size(), 4u);
  EXPECT_EQ(log.With("wkd7pe").size(), 1u) << "logged once";

  locked = false;
  auto [found, scanErr] = hasFiles(dir_.path(), [&](const fs::path& f) { return undeleted.passOver(f); }, disk);
  EXPECT_FALSE(scanErr) << scanErr.Text();
  EXPECT_FALSE(found);
  EXPECT_FALSE(fs::exists(stuck)) << "deleted once it could be";
  EXPECT_EQ(undeleted.size(), 0u);
  EXPECT_EQ(countOf(server_.DocIds(), "HL7_Socket_Document_Add"), 4u);
  EXPECT_GE(stuckRemovals, 3);
}

std::string queueName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "msg%09d", n);
  return name;
}

using testing::Answer;
using testing::Request;
using testing::ScriptedApi;
using testing::Seen;
using testing::Step;

// The first request of `request`'s kind for `file`.
std::optional<Seen> findSeen(const std::vector<Seen>& seen, Request request, const std::string& file) {
  for (const Seen& s : seen) {
    if (s.request == request && s.file == file) {
      return s;
    }
  }
  return std::nullopt;
}

bool answered(const std::vector<Seen>& seen, Request request, const std::string& file) {
  const std::optional<Seen> s = findSeen(seen, request, file);
  return s && s->answered > 0;
}

// Every request the server received has had its answer: nothing of the call is still under way.
void expectAllAnswered(const ScriptedApi& api) {
  EXPECT_EQ(api.underWay(), 0);
  for (const Seen& s : api.seen()) {
    EXPECT_GT(s.answered, 0) << testing::RequestName(s.request) << " of " << s.file << " still under way";
  }
}

// The window's order and failures against a server whose answers and their order are scripted.
class DeliveryWindowTest : public ::testing::Test {
 protected:
  fs::path file(int n) const { return batch_ / queueName(n); }
  // Queues messages 1 to n in the first batch; message `big` (if any) of `bigSize` bytes.
  void queue(int n, int big = 0, size_t bigSize = 0) {
    for (int i = 1; i <= n; ++i) {
      writeFile(file(i), i == big ? bigMessage(bigSize) : "MSH|^~\\&|" + std::to_string(i) + "\n");
    }
  }
  // Blocks the task at this step until `done` holds; a test that would hang fails instead.
  void waitFor(const std::function<bool(const std::vector<Seen>&)>& done, const char* what) {
    EXPECT_TRUE(api_.waitUntil(done)) << "never came: " << what;
  }

  testing_support::TempDir dir_;
  const fs::path port_ = dir_.path() / "port2575";
  const fs::path batch_ = port_ / "files" / "batch000000001";
  ScriptedApi api_;
  // Any save, however quick, leaves the window open.
  static constexpr std::chrono::microseconds kNeverQuick{-1};
};

TEST_F(DeliveryWindowTest, OneMessageAfterAnotherWithAWindowOfOne) {
  queue(5);
  auto [count, err] = checkPortDir(api_, platform::RealDisk(), port_, {.window = 1, .quickSave = kNeverQuick});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 5);
  const std::vector<Seen> seen = api_.seen();
  ASSERT_EQ(seen.size(), 15u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const Request want[] = {Request::kEmpty, Request::kUpload, Request::kSave};
    EXPECT_EQ(seen[i].request, want[i % 3]) << i;
    EXPECT_EQ(seen[i].file, queueName(static_cast<int>(i / 3) + 1)) << i;
    if (i > 0) {
      EXPECT_GT(seen[i].arrived, seen[i - 1].answered) << "request " << i << " overlaps the one before";
    }
  }
  EXPECT_EQ(api_.mostAtOnce(), 1);
}

// Messages 2 to 4 run ahead and are uploaded before message 1, whose upload the script holds until
// then; the saves still follow the queue, each sent only once the file before it was deleted, and
// never more than the window's messages are under way.
TEST_F(DeliveryWindowTest, SavesFollowTheQueueOneAtATimeWhileUploadsRunAhead) {
  constexpr int64_t kWindow = 4;
  queue(10, 4, 450001);
  const fs::path batch2 = port_ / "files" / "batch000000002";
  writeFile(batch2 / queueName(1), "MSH|^~\\&|B2\n");
  platform::testing::FaultyDisk disk(platform::RealDisk());
  std::vector<size_t> savesAtRemoval;
  std::atomic<int> removals = 0;
  disk.after = [&](platform::testing::DiskOp op, const fs::path& path) {
    // The emptied first batch's removal is no message's.
    if (op == platform::testing::DiskOp::kRemove && path.filename().string().starts_with("msg")) {
      savesAtRemoval.push_back(api_.seen(Request::kSave).size());
      ++removals;
    }
  };
  UndeletedFiles undeleted(disk);
  std::atomic<int> uploadsBegun = 0;
  std::atomic<int> mostUnderWay = 0;
  bool held = false;
  api_.at = [&](Step step, const std::string& file) {
    if (step != Step::kBeforeUpload) {
      return;
    }
    // Messages whose upload began and whose file is not yet deleted.
    const int underWay = ++uploadsBegun - removals;
    for (int most = mostUnderWay; underWay > most && !mostUnderWay.compare_exchange_weak(most, underWay);) {
    }
    if (file == queueName(1) && !held) {
      held = true;
      waitFor([](const std::vector<Seen>& seen) {
        return answered(seen, Request::kUpload, queueName(2)) && answered(seen, Request::kUpload, queueName(3)) &&
               answered(seen, Request::kUpload, queueName(4));
      }, "the uploads of messages 2 to 4");
      EXPECT_FALSE(findSeen(api_.seen(), Request::kUpload, queueName(5))) << "message 5 was not in the window";
    }
  };

  auto [count, err] = checkPortDir(api_, disk, port_, undeleted, {.window = kWindow, .quickSave = kNeverQuick});

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 11);
  std::vector<std::string> want;
  for (int n = 1; n <= 10; ++n) {
    want.push_back(queueName(n));
    EXPECT_FALSE(fs::exists(file(n))) << n;
  }
  want.push_back(queueName(1));
  EXPECT_EQ(api_.saved(), want);
  const std::vector<Seen> saves = api_.seen(Request::kSave);
  for (size_t i = 1; i < saves.size(); ++i) {
    EXPECT_GT(saves[i].arrived, saves[i - 1].answered) << "saves " << i - 1 << " and " << i << " overlap";
  }
  for (size_t i = 0; i < savesAtRemoval.size(); ++i) {
    EXPECT_EQ(savesAtRemoval[i], i + 1) << "a save was sent before message " << i << "'s file was deleted";
  }
  const std::vector<Seen> empties = api_.seen(Request::kEmpty);
  ASSERT_EQ(empties.size(), 11u);
  for (const Seen& e : empties) {
    EXPECT_FALSE(e.file.empty()) << "an empty document no upload followed";
  }
  EXPECT_GT(findSeen(api_.seen(), Request::kUpload, queueName(1))->arrived,
            findSeen(api_.seen(), Request::kUpload, queueName(4))->answered);
  EXPECT_LE(mostUnderWay, kWindow);
  EXPECT_LE(api_.mostAtOnce(), kWindow);
  expectAllAnswered(api_);
}

// Each delivered message's journal line carries the control id of its own file, read once with its
// upload: a message file read again after its save was sent finds nothing. With a window of 1 every
// message is read on the delivering task, with 4 the later ones on their own.
TEST_F(DeliveryWindowTest, TheDeliveredLineHasTheControlIdReadForTheUpload) {
  for (const int64_t window : {1, 4}) {
    SCOPED_TRACE(window);
    testing_support::TempDir dir;
    ScriptedApi api;
    const fs::path port = dir.path() / "port2575";
    const fs::path batch = port / "files" / "batch000000001";
    for (int n = 1; n <= 6; ++n) {
      writeFile(batch / queueName(n), "MSH|^~\\&|LAB|NORTH|HIS|MAIN|20261218||ORU^R01|CTRL-" + std::to_string(n) + "|P|2.5\r");
    }
    platform::testing::FaultyDisk disk(platform::RealDisk());
    disk.refuse = [&](platform::testing::DiskOp op, const fs::path& file) {
      return op == platform::testing::DiskOp::kRead && findSeen(api.seen(), Request::kSave, file.filename().string());
    };
    auto journal = std::make_shared<journal::testing::RecordingJournal>();

    auto [count, err] = checkPortDir(api, disk, port, {.window = window, .quickSave = kNeverQuick, .journal = journal});

    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(count, 6);
    const std::vector<journal::Delivered> lines = journal->Of<journal::Delivered>();
    ASSERT_EQ(lines.size(), 6u);
    for (int n = 1; n <= 6; ++n) {
      const journal::Delivered& line = lines[static_cast<size_t>(n - 1)];
      EXPECT_EQ(line.port, "port2575");
      EXPECT_EQ(line.file, "batch000000001/" + queueName(n));
      EXPECT_EQ(line.controlId, "CTRL-" + std::to_string(n));
    }
  }
}

// Message 3 fails while message 1 waits for its save: 1 and 2 are delivered, the delivery stops at
// 3 with the text it has one message after another, and nothing after 3 is saved or deleted.
TEST_F(DeliveryWindowTest, AFailureIsReportedAtItsMessagesTurn) {
  const struct {
    Request request;
    Answer answer;
    const char* wantErr;
    size_t savesSent;
  } cases[] = {
      {Request::kSave, {Answer::Kind::kRefuse, "X"}, "kjtde: unable to save doc: X", 3},
      {Request::kSave, {Answer::Kind::kBreak, "connection reset"}, "gfjy: connection reset", 3},
      {Request::kUpload, {Answer::Kind::kBreak, "kki11a: unable to upload file to DB."},
       "4erjjd: Unable to upload file. kki11a: unable to upload file to DB.", 2},
      {Request::kUpload, {Answer::Kind::kBreak, "dkjhf: unable to upload chunk."},
       "4erjjd: Unable to upload file. dkjhf: unable to upload chunk.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantErr);
    testing_support::TempDir dir;
    ScriptedApi api;
    const fs::path batch = dir.path() / "port2575" / "files" / "batch000000001";
    for (int n = 1; n <= 8; ++n) {
      writeFile(batch / queueName(n), "MSH|^~\\&|" + std::to_string(n) + "\n");
    }
    api.script = [&](Request request, const std::string& file, int) {
      return request == c.request && file == queueName(3) ? c.answer : Answer{};
    };
    api.at = [&](Step step, const std::string& file) {
      if (step == Step::kBeforeSave && file == queueName(1) && c.request == Request::kUpload) {
        EXPECT_TRUE(api.waitUntil([](const std::vector<Seen>& seen) {
          return answered(seen, Request::kUpload, queueName(3));
        })) << "message 3 was uploaded ahead";
      }
    };

    auto [count, err] = checkPortDir(api, platform::RealDisk(), dir.path() / "port2575", {.window = 4, .quickSave = kNeverQuick});

    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(api.seen(Request::kSave).size(), c.savesSent);
    EXPECT_EQ(api.saved(), (std::vector<std::string>{queueName(1), queueName(2)}));
    for (int n = 1; n <= 8; ++n) {
      EXPECT_EQ(fs::exists(batch / queueName(n)), n >= 3) << n;
    }
    expectAllAnswered(api);
  }
}

// Message 2's upload runs ahead and would go on for ever; message 1's fails. The call ends, having
// abandoned message 2's upload, and sends no save.
TEST_F(DeliveryWindowTest, AFailureAbandonsTheUploadsRunningAhead) {
  queue(2);
  api_.script = [](Request request, const std::string& file, int) {
    if (request != Request::kUpload) {
      return Answer{};
    }
    return file == queueName(1) ? Answer{Answer::Kind::kBreak, "kki11a: unable to upload file to DB."}
                                : Answer{Answer::Kind::kUntilStopped, ""};
  };
  api_.at = [&](Step step, const std::string& file) {
    if (step == Step::kBeforeUpload && file == queueName(1)) {
      waitFor([](const std::vector<Seen>& seen) { return findSeen(seen, Request::kUpload, queueName(2)).has_value(); },
              "message 2's upload");
    }
  };

  auto [count, err] =
      checkPortDir(api_, platform::RealDisk(), port_, {.window = 2, .windowBytes = int64_t{64} << 20, .quickSave = kNeverQuick});

  EXPECT_EQ(err.Text(), "4erjjd: Unable to upload file. kki11a: unable to upload file to DB.");
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(api_.seen(Request::kSave).empty());
  const std::optional<Seen> abandoned = findSeen(api_.seen(), Request::kUpload, queueName(2));
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(abandoned->accepted);
  EXPECT_TRUE(fs::exists(file(1)));
  EXPECT_TRUE(fs::exists(file(2)));
  expectAllAnswered(api_);
}

TEST_F(DeliveryWindowTest, ALargeMessageWaitsUntilItIsAloneInTheWindow) {
  queue(6, 3, 450001);

  auto [count, err] = checkPortDir(api_, platform::RealDisk(), port_, {.window = 4, .windowBytes = 100000, .quickSave = kNeverQuick});

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 6);
  // Message 3's preparation began only after message 2's save was answered, and message 4's only
  // after message 3's save.
  const std::vector<Seen> seen = api_.seen();
  EXPECT_GT(findSeen(seen, Request::kEmpty, queueName(3))->arrived,
            findSeen(seen, Request::kSave, queueName(2))->answered);
  EXPECT_GT(findSeen(seen, Request::kEmpty, queueName(4))->arrived,
            findSeen(seen, Request::kSave, queueName(3))->answered);
  expectAllAnswered(api_);
}

// After a save answered within quickSave the window takes one message at a time: messages not yet
// running ahead are prepared only when their turn comes, after the save before them.
TEST_F(DeliveryWindowTest, AfterAQuickSaveNothingMoreRunsAhead) {
  queue(8);

  auto [count, err] = checkPortDir(api_, platform::RealDisk(), port_, {.window = 4, .quickSave = std::chrono::hours(1)});

  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 8);
  // Messages 2 to 4 ran ahead before the first save; from message 5 on each waited for the save
  // before it.
  const std::vector<Seen> seen = api_.seen();
  for (int n = 5; n <= 8; ++n) {
    EXPECT_GT(findSeen(seen, Request::kEmpty, queueName(n))->arrived,
              findSeen(seen, Request::kSave, queueName(n - 1))->answered)
        << "message " << n;
  }
  expectAllAnswered(api_);
}

}  // namespace
}  // namespace mllp
