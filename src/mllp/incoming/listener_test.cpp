#include <gtest/gtest.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/listener.h"
#include "platform/testing/fake_disks.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using testing_support::eventually;
using testing_support::readFile;
using namespace std::chrono_literals;

// Far longer than any answer takes, even on a loaded machine under the sanitizers.
constexpr auto kAckDeadline = std::chrono::seconds(20);

const std::string kMsh1 = "MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501||ADT^A01|C1|P|2.5";
const std::string kMsh2 = "MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501||ADT^A01|C2|P|2.5";

// The entries of a directory, in name order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string frame(const std::string& text) { return "\x0b" + text + "\x1c\r"; }

// A port directory served on a free loopback port with short timers and a settings store of its own.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = NewSettings(platform::RealDisk(), dir_.path() / "conninfo.json");
    ReceiveOptions options;
    options.timings.byteWait = 50ms;
    options.timings.readDeadline = 300ms;
    options.timings.retryPause = 20ms;
    options.settings = settings_.get();
    options.disk = &platform::RealDisk();
    options_ = options;
    serve(NewMsgBatcher(dir_.path() / "port0", options));
  }

  // Serves the batcher's port and waits until it takes connections.
  void serve(std::shared_ptr<MessageBatcher> batcher) {
    batcher_ = std::move(batcher);
    std::promise<uint16_t> bound;
    listener_ = listenOn(batcher_, [&bound](uint16_t port) { bound.set_value(port); });
    port_ = bound.get_future().get();
  }

  tcp::socket connect(const char* address = "127.0.0.1") {
    tcp::socket sock(client_);
    sock.connect(tcp::endpoint(asio::ip::make_address(address), port_));
    received_.clear();
    return sock;
  }

  // The next ACK frame of the newest connection, up to and including its trailing bytes, or ""
  // (a failure) when none is whole within a few seconds: a relay that lost bytes fails the test
  // instead of hanging it. One read may bring more than one frame; the rest waits for the next call.
  std::string readAck(tcp::socket& sock) {
    std::size_t n = 0;
    bool done = false;
    asio::async_read_until(sock, asio::dynamic_buffer(received_), "\x1c\r",
                           [&](asio::error_code ec, std::size_t got) {
                             done = true;
                             n = ec ? 0 : got;
                           });
    client_.restart();
    client_.run_for(kAckDeadline);
    if (!done) {
      sock.cancel();
      client_.restart();
      client_.run();
      ADD_FAILURE() << "no whole ACK within the deadline; received so far: " << received_;
    }
    std::string ack = received_.substr(0, n);
    received_.erase(0, n);
    return ack;
  }

  // Whether the relay closes the connection without answering.
  static bool closedByPeer(tcp::socket& sock) {
    char byte;
    asio::error_code ec;
    asio::read(sock, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Whether any byte has arrived on the client's side within a few byte waits.
  static bool anyByteArrives(tcp::socket& sock) {
    std::this_thread::sleep_for(200ms);
    return sock.available() > 0;
  }

  // The port's connections live on the shared network context after the test; a displaced or idle
  // one may still read the settings, so the store is kept for the rest of the process, as the
  // relay's own store is.
  void TearDown() override {
    static auto* kept = new std::vector<std::unique_ptr<Settings>>();
    kept->push_back(std::move(settings_));
  }

  fs::path batch() const { return dir_.path() / "port0" / "files" / "batch000000001"; }

  testing_support::TempDir dir_;
  std::unique_ptr<Settings> settings_;
  ReceiveOptions options_;
  std::shared_ptr<MessageBatcher> batcher_;
  std::shared_ptr<PortListener> listener_;
  uint16_t port_ = 0;
  asio::io_context client_;
  std::string received_;
};

TEST_F(Listener, PipelinedMessagesAreStoredThenAcknowledgedInOrder) {
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer(frame(kMsh1 + "\rPID|1\r") + frame(kMsh2 + "\r\nPID|2\r\n")));
  std::string ack1 = readAck(sock);
  std::string ack2 = readAck(sock);
  const std::regex ack(R"(\x0bMSH\|\^~\\&\|RELAY\|NORTH\|LAB\|SOUTH\|\d{12}\|\|ACK\^A01\|[A-Z0-9]{8}\|P\|2\.5\n)"
                       R"(MSA\|AA\|(C\d)\n\x1c\r)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ack1, m, ack)) << ack1;
  EXPECT_EQ(m[1], "C1");
  ASSERT_TRUE(std::regex_match(ack2, m, ack)) << ack2;
  EXPECT_EQ(m[1], "C2");
  EXPECT_EQ(readFile(batch() / "msg000000001"), kMsh1 + "\rPID|1\n");
  EXPECT_EQ(readFile(batch() / "msg000000002"), kMsh2 + "\nPID|2\n");
  // The first accepted message fills in the acknowledgement switches.
  ezjson::JsonMap saved = settings_->GetMap();
  EXPECT_FALSE(ezjson::GetBool(saved, {"logAck"}).second);
  EXPECT_FALSE(ezjson::GetBool(saved, {"skipAck"}).second);
}

TEST_F(Listener, ResetMidMessageLosesNothingAcknowledged) {
  {
    tcp::socket sock = connect();
    asio::write(sock, asio::buffer(frame(kMsh1)));
    readAck(sock);
    asio::write(sock, asio::buffer("\x0b" + kMsh2.substr(0, 20)));
    sock.set_option(asio::socket_base::linger(true, 0));
    sock.close();  // a reset, not an orderly close
  }
  tcp::socket again = connect();
  asio::write(again, asio::buffer(frame(kMsh2)));
  EXPECT_NE(readAck(again).find("MSA|AA|C2"), std::string::npos);
  EXPECT_EQ(readFile(batch() / "msg000000001"), kMsh1 + "\n");
  EXPECT_EQ(readFile(batch() / "msg000000002"), kMsh2 + "\n");
  EXPECT_EQ(names(batch()).size(), 2u);
}

TEST_F(Listener, ABadStartByteDropsTheConnection) {
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer(std::string("garbage") + frame(kMsh1)));
  EXPECT_TRUE(closedByPeer(sock));
  EXPECT_FALSE(fs::exists(batch()));
}

TEST_F(Listener, APauseInsideAMessageDropsItAndTheRestIsRefused) {
  // A first message saves the envelope settings, so the timed connection below does not wait for
  // that save (slow on a busy disk) before it starts reading.
  tcp::socket first = connect();
  asio::write(first, asio::buffer(frame(kMsh1)));
  readAck(first);
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer("\x0b" + kMsh2.substr(0, 10)));
  std::this_thread::sleep_for(150ms);  // three byte waits
  asio::write(sock, asio::buffer(kMsh2.substr(10) + "\x1c\r"));
  EXPECT_TRUE(closedByPeer(sock));
  EXPECT_FALSE(fs::exists(batch() / "msg000000002"));
}

TEST_F(Listener, SkipAckStoresWithoutAnswering) {
  ezjson::JsonMap m = settings_->GetMap();
  (void)ezjson::SetIface(m, true, {"skipAck"});
  ASSERT_FALSE(settings_->SetMap(m));
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer(frame(kMsh1) + frame(kMsh2)));
  EXPECT_TRUE(eventually([&] { return fs::exists(batch() / "msg000000002"); }));
  EXPECT_FALSE(anyByteArrives(sock));
}

// A message that cannot be stored is not acknowledged and leaves no temporary file; its number is
// used up, and the connection goes on.
TEST_F(Listener, FailedWriteSendsNoAckAndLeavesNoTemporaryFile) {
  testing_support::LogCapture log;
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer(frame(kMsh1)));
  readAck(sock);
  fs::remove_all(batch());
  std::ofstream(batch()) << "a file where the batch belongs";
  asio::write(sock, asio::buffer(frame(kMsh2)));
  auto notOkay = [&] {
    for (const std::string& line : log.Texts()) {
      if (line.rfind("8iejdk Reply not Okay sreygx: ", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(notOkay));
  EXPECT_FALSE(anyByteArrives(sock));
  EXPECT_EQ(names(batch().parent_path()), std::vector<std::string>{"batch000000001"});

  fs::remove(batch());
  fs::create_directory(batch());
  asio::write(sock, asio::buffer(frame(kMsh1)));
  EXPECT_NE(readAck(sock).find("MSA|AA|C1"), std::string::npos);
  EXPECT_EQ(names(batch()), std::vector<std::string>{"msg000000003"});
}

#ifndef _WIN32
// Whether this host has an IPv6 loopback to test with.
bool hasIpv6Loopback() {
  asio::io_context io;
  tcp::acceptor probe(io);
  asio::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) {
    probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  }
  return !ec;
}
#endif

TEST_F(Listener, AnswersOnIpv4AndIpv6Loopback) {
  std::vector<const char*> addresses = {"127.0.0.1"};
#ifndef _WIN32
  // Under Wine the ::1 case timed out (the cause was not found); real
  // Windows has not been tried.
  if (hasIpv6Loopback()) {
    addresses.push_back("::1");
  }
#endif
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    tcp::socket sock = connect(address);
    asio::write(sock, asio::buffer(frame(kMsh1)));
    EXPECT_NE(readAck(sock).find("MSA|AA|C1"), std::string::npos);
  }
}

// At the connection cap a newcomer displaces the connection longest without a whole message and
// is served; the burst is logged once.
TEST_F(Listener, AtTheCapANewSenderDisplacesTheLongestWaiting) {
  testing_support::LogCapture log;
  ezjson::JsonMap m = settings_->GetMap();
  (void)ezjson::SetIface(m, int64_t{2}, {"maxConnections"});
  ASSERT_FALSE(settings_->SetMap(m));
  tcp::socket first = connect();
  asio::write(first, asio::buffer("\x0bMSH|slow"));
  ASSERT_TRUE(eventually([&] { return !log.With("jlsfff").empty(); }));
  tcp::socket second = connect();
  asio::write(second, asio::buffer(frame(kMsh1)));
  readAck(second);
  tcp::socket third = connect();
  asio::write(third, asio::buffer(frame(kMsh2)));
  EXPECT_NE(readAck(third).find("MSA|AA|C2"), std::string::npos);
  EXPECT_TRUE(closedByPeer(first));
  EXPECT_EQ(log.With("gkwqpz").size(), 1u);
}

// Closing the port: new senders are refused, a connection that is reading ends at once, and one
// whose message is at the batcher is answered first; the port reports closed once both are gone.
TEST_F(Listener, ClosingEndsReadersAtOnceAndAnswersTheMessageBeingStored) {
  static auto* disks = new std::vector<std::unique_ptr<platform::testing::FaultyDisk>>();
  disks->push_back(std::make_unique<platform::testing::FaultyDisk>(platform::RealDisk()));
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<std::once_flag>();
  disks->back()->after = [&writing, released, first](platform::testing::DiskOp op, const fs::path&) {
    if (op == platform::testing::DiskOp::kWrite) {
      std::call_once(*first, [&] {
        writing.set_value();
        released.wait();
      });
    }
  };
  ReceiveOptions options = options_;
  options.disk = disks->back().get();
  serve(NewMsgBatcher(dir_.path() / "port0", options));
  testing_support::LogCapture log;
  tcp::socket reading = connect();
  asio::write(reading, asio::buffer("\x0bMSH|half a message"));
  tcp::socket storing = connect();
  asio::write(storing, asio::buffer(frame(kMsh1)));
  ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return log.With("jlsfff").size() == 2; }));

  std::promise<void> closed;
  closePort(listener_, [&closed] { closed.set_value(); });
  EXPECT_TRUE(closedByPeer(reading)) << "a connection reading a message ends while another is being stored";
  std::future<void> allClosed = closed.get_future();
  EXPECT_EQ(allClosed.wait_for(0s), std::future_status::timeout) << "the message being stored holds the port";
  tcp::socket late(client_);
  asio::error_code refused;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), refused);
  EXPECT_TRUE(refused) << "the listener is closed";

  release.set_value();
  EXPECT_NE(readAck(storing).find("MSA|AA|C1"), std::string::npos);
  EXPECT_TRUE(closedByPeer(storing));
  EXPECT_EQ(allClosed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(readFile(batch() / "msg000000001"), kMsh1 + "\n");
}

// Bind retries as short as a test needs: a held port is tried every 5 ms for up to `limit`.
ReceiveOptions quickBindRetry(ReceiveOptions options, std::chrono::milliseconds limit) {
  options.timings.bindRetryPause = 5ms;
  options.timings.bindRetryMaxPause = 5ms;
  options.timings.bindRetryLimit = limit;
  return options;
}

// Held the way another program (or a relay's lingering connections) holds it: no address reuse.
tcp::acceptor holdPort(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0), false);
}

// A port held by another socket is served as soon as it is free; the wait is logged once.
TEST_F(Listener, AHeldPortIsServedOnceItIsFree) {
  asio::io_context io;
  tcp::acceptor taken = holdPort(io);
  const uint16_t held = taken.local_endpoint().port();
  testing_support::LogCapture log;
  std::promise<uint16_t> bound;
  std::shared_ptr<MessageBatcher> batcher =
      NewMsgBatcher(dir_.path() / ("port" + std::to_string(held)), quickBindRetry(options_, 60000ms));
  std::shared_ptr<PortListener> listener = listenOn(batcher, [&bound](uint16_t port) { bound.set_value(port); });
  ASSERT_TRUE(eventually([&] { return !log.With("bndwai").empty(); }));
  std::future<uint16_t> listening = bound.get_future();
  std::this_thread::sleep_for(50ms);  // several more tries, none of them logged
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
  taken.close();
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listening.get(), held);
  EXPECT_EQ(log.With("bndwai port " + std::to_string(held) + " is in use").size(), 1u);
  EXPECT_EQ(log.With("bndfre port " + std::to_string(held) + " is free again: listening").size(), 1u);

  batcher_ = batcher;
  port_ = held;
  tcp::socket sock = connect();
  asio::write(sock, asio::buffer(frame(kMsh1)));
  EXPECT_NE(readAck(sock).find("MSA|AA|C1"), std::string::npos);
  std::promise<void> closed;
  closePort(listener, [&closed] { closed.set_value(); });
  EXPECT_TRUE(closedByPeer(sock));
  EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
}

// Closed while it waits for its port, a listener stops trying and reports closed at once.
TEST_F(Listener, ClosingWhileThePortIsHeldStopsTheRetries) {
  asio::io_context io;
  tcp::acceptor taken = holdPort(io);
  testing_support::LogCapture log;
  std::atomic<bool> listened{false};
  std::shared_ptr<PortListener> listener =
      listenOn(NewMsgBatcher(dir_.path() / ("port" + std::to_string(taken.local_endpoint().port())),
                             quickBindRetry(options_, 60000ms)),
               [&listened](uint16_t) { listened = true; });
  ASSERT_TRUE(eventually([&] { return !log.With("bndwai").empty(); }));
  std::promise<void> closed;
  closePort(listener, [&closed] { closed.set_value(); });
  EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  taken.close();
  std::this_thread::sleep_for(50ms);  // several pauses: a retry still going would bind now
  EXPECT_FALSE(listened);
  EXPECT_TRUE(log.With("bndfre").empty());
}

// Serves nothing of its own: each test starts the one port it dies on.
class ListenerDeathTest : public Listener {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings_ = NewSettings(platform::RealDisk(), dir_.path() / "conninfo.json");
    options_.settings = settings_.get();
    options_.disk = &platform::RealDisk();
  }
};

// A port still held when the retries run out ends the process, as one that cannot be opened at all.
TEST_F(ListenerDeathTest, APortStillHeldAfterTheRetryLimitEndsTheProcess) {
  asio::io_context io;
  tcp::acceptor taken = holdPort(io);
  fs::path portDir = dir_.path() / ("port" + std::to_string(taken.local_endpoint().port()));
  EXPECT_EXIT(listenAndWait(NewMsgBatcher(portDir, quickBindRetry(options_, 50ms))), ::testing::ExitedWithCode(2),
              "hendk: listen tcp :");
}

}  // namespace
}  // namespace mllp
