// An operator's hold beside a delivery of the same message, and a release after it: the hold waits
// for the port's turn to end, so whatever step of the delivery it meets, the server holds the
// message at most once, and the queue or held/ holds it exactly when the server does not.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ks6api/testing/fake_server_fixture.h"
#include "mllp/outgoing/delivery.h"
#include "mllp/outgoing/testing/upload_env.h"
#include "mllp/store/queue_hold.h"
#include "mllp/store/queue_layout.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HoldDeliveryTest : public ks6api_testing::FakeServerTest {
 protected:
  fs::path queued(int msg) const { return FilesDir(port_) / makeDirName(1) / makeMsgName(msg); }
  fs::path held(int msg) const { return HeldDir(port_) / makeDirName(1) / makeMsgName(msg); }
  void store(int msg) { writeFile(queued(msg), "MSH|^~\\&|LAB|||||||cid" + std::to_string(msg) + "\r"); }

  // What the hold command does, through the same lock: an error when the message is not queued.
  errs::Error hold(int msg) {
    auto [lock, err] = LockPort(locking_, port_);
    if (err || !lock) {
      return err ? err : errs::Error::New("port busy");
    }
    auto [name, findErr] = FindMessage(platform::RealDisk(), FilesDir(port_), makeMsgName(msg));
    return findErr ? findErr : HoldMessage(platform::RealDisk(), port_, name);
  }
  errs::Error release(int msg) {
    auto [lock, err] = LockPort(locking_, port_);
    auto [name, findErr] = FindMessage(platform::RealDisk(), HeldDir(port_), makeMsgName(msg));
    return findErr ? findErr : ReleaseMessage(platform::RealDisk(), port_, name);
  }
  errs::Result<int64_t> deliver(ks6api::Session& sess) {
    return checkPortDir(sess, platform::RealDisk(), port_, DeliveryOptions{.window = 1, .portLock = locking_});
  }
  std::vector<std::string> savedNames() {
    std::vector<std::string> names;
    for (const savedDoc& d : savedDocs(server_)) {
      names.push_back(d.name);
    }
    return names;
  }
  // The number of requests of kind `docId` the server has received so far.
  size_t arrived(const std::string& docId) { return countOf(server_.DocIds(), docId); }

  testing_support::TempDir dir_;
  const fs::path port_ = dir_.path() / "port2575";
  const PortLocking locking_{&platform::SystemFileLocks(), 30s, 2ms};
};

// The hold starts while the delivery waits on the server at one step (the server answers that step
// slowly); the server accepts the message, or refuses its save.
TEST_F(HoldDeliveryTest, AHoldMeetingADeliveryAtAnyStepWaitsForItsTurnToEnd) {
  struct Case {
    const char* step;  // the request the delivery is waiting on when the hold starts
    bool refused;      // the server refuses the save
  } cases[] = {
      {"HL7_Socket_Document_Empty", false}, {"File_Database_Store", false}, {"FILE_Upload_Chunk", false},
      {"HL7_Socket_Document_Add", false},   {"HL7_Socket_Document_Empty", true}, {"HL7_Socket_Document_Add", true},
  };
  int msg = 0;
  for (const Case& c : cases) {
    ++msg;
    const std::string what = std::string(c.step) + (c.refused ? ", refused" : ", accepted");
    store(msg);
    const size_t savedBefore = savedDocs(server_).size();
    const size_t stepBefore = arrived(c.step);
    server_.Config(std::string(R"({"delays": {")") + c.step + R"(": 0.4}, "refuse": )" +
                   (c.refused ? R"({"hl7Add": "refused"})" : "{}") + "}");
    auto sess = loggedIn();
    auto delivery = std::async(std::launch::async, [&] { return deliver(*sess); });
    ASSERT_TRUE(eventually([&] { return arrived(c.step) > stepBefore; })) << what;
    auto holding = std::async(std::launch::async, [&] { return hold(msg); });
    auto [count, deliveryErr] = delivery.get();
    errs::Error holdErr = holding.get();
    server_.Config(R"({"delays": {}, "refuse": {}})");

    const size_t onServer = savedDocs(server_).size() - savedBefore;
    const bool inQueue = fs::exists(queued(msg));
    const bool inHeld = fs::exists(held(msg));
    EXPECT_LE(onServer, 1u) << what;
    EXPECT_EQ(onServer + inQueue + inHeld, 1u) << what << ": on the server " << onServer << ", queued " << inQueue
                                               << ", held " << inHeld;
    EXPECT_EQ(onServer, c.refused ? 0u : 1u) << what << ": the hold did not wait for the turn";
    EXPECT_EQ(inHeld, c.refused) << what << ": " << holdErr.Text();
    EXPECT_EQ(static_cast<bool>(holdErr), !c.refused) << what << ": " << holdErr.Text();
  }
}

// Message 5 of 1-10 is refused, held, 6-10 go; released, 5 is delivered before anything stored
// after the release.
TEST_F(HoldDeliveryTest, AReleasedMessageIsDeliveredNext) {
  for (int msg = 1; msg <= 10; ++msg) {
    store(msg);
  }
  server_.Config(R"({"refuse": {"hl7Add:msg000000005": "no such patient"}})");
  auto sess = loggedIn();
  auto [first, firstErr] = deliver(*sess);
  EXPECT_EQ(first, 4);
  EXPECT_TRUE(firstErr);
  ASSERT_FALSE(hold(5));
  auto [rest, restErr] = deliver(*sess);
  EXPECT_FALSE(restErr) << restErr.Text();
  EXPECT_EQ(rest, 5);

  server_.Config(R"({"refuse": {}})");
  ASSERT_FALSE(release(5));
  store(11);
  auto [last, lastErr] = deliver(*sess);
  EXPECT_FALSE(lastErr) << lastErr.Text();
  EXPECT_EQ(last, 2);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{"msg000000001", "msg000000002", "msg000000003", "msg000000004",
                                                    "msg000000006", "msg000000007", "msg000000008", "msg000000009",
                                                    "msg000000010", "msg000000005", "msg000000011"}));
}

}  // namespace
}  // namespace mllp
