/*
 * Tests the handshake loop against a scripted session, and the loading and renewal of a port's
 * credentials against real certificate files. The handshake table runs over a loopback socket: the
 * client's input is sent beforehand, the server side shakes hands, reads a message, answers and
 * closes, and then the client's received bytes are compared. The port tests change files in a
 * temporary directory between calls of Current() and look at the credentials returned, the log
 * lines and the identities told.
 */
#include "mllp/incoming/tls_port.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mllp/incoming/read.h"
#include "mllp/incoming/stream.h"
#include "mllp/incoming/testing/loopback.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"
#include "testing/tls_certs.h"

namespace mllp {
namespace {

using asio::ip::tcp;

// A session with a protocol of its own: the line "HELLO" opens it and is answered "WELCOME\n", the
// line "HI" opens it with nothing to answer, any other line fails it on purpose; then bytes pass as
// they are, sealed text is sent in brackets, and closing says "BYE".
class FakeSession : public platform::TlsSession {
 public:
  // Input is collected in hello_ until a line feed comes, so a hello cut across reads works. What
  // follows the line is already plain text: "HELLO\nabc" queues "WELCOME\n" and appends "abc" to
  // `plain`. A failure sticks, and later calls return it again.
  std::string Receive(std::string_view wire, std::string& plain) override {
    if (!failure_.empty()) {
      return failure_;
    }
    if (established_) {
      plain.append(wire);
      return "";
    }
    hello_.append(wire);
    size_t end = hello_.find('\n');
    if (end == std::string::npos) {
      return "";
    }
    std::string line = hello_.substr(0, end);
    if (line != "HELLO" && line != "HI") {
      failure_ = "bad hello";
      return failure_;
    }
    established_ = true;
    out_ += line == "HELLO" ? "WELCOME\n" : "";
    plain.append(hello_.substr(end + 1));
    return "";
  }
  std::string Seal(std::string_view plain) override {
    out_ += "[" + std::string(plain) + "]";
    return "";
  }
  // Queues nothing before the session is established, so a failed handshake leaves no farewell in
  // what the client received.
  void Close() override { out_ += established_ ? "BYE\n" : ""; }
  // Leaves out_ empty, so HasOutgoing() turns false and the same bytes are not sent twice.
  std::string TakeOutgoing() override { return std::exchange(out_, std::string()); }
  bool HasOutgoing() const override { return !out_.empty(); }
  bool Established() const override { return established_ && failure_.empty(); }
  const std::string& Failure() const override { return failure_; }
  platform::TlsPeer Peer() const override { return {"TLSv1.3", "FAKE_CIPHER", "CN=fake"}; }

 private:
  std::string hello_;
  std::string out_;
  std::string failure_;
  bool established_ = false;
};

// Serves both as the outcome of a round and as the outcome a table row wants.
struct Served {
  bool opened = false;
  std::string msg;       // the first message read after the handshake
  std::string answered;  // what the client received
};

// Runs the handshake of the fake session after the client has sent `input`, and when it succeeded
// reads one message and answers it. `io` serves every round, as the relay's contexts serve for the
// whole process: under Wine, destroying a context that has waited for readability (Asio's select
// reactor and its thread on Windows) now and then faulted in the reactor thread's join.
Served serveOverLoopback(asio::io_context& io, Settings& store, const std::string& input, bool closeAfterSending) {
  // The previous round's run() ended for lack of work and left the context stopped; without the
  // restart the next run() would return at once.
  io.restart();
  tcp::socket client(io);
  auto conn = LoopbackConnection(io, client, store, input, closeAfterSending);
  conn->tls = std::make_unique<FakeSession>();
  Served served;
  // The lambda captures nothing and takes the connection and the result as parameters, which are
  // kept in the coroutine's frame while it is suspended. `out` points to a local of the caller,
  // which stays valid because io.run() returns only after the coroutine has ended.
  auto run = [](std::shared_ptr<Connection> c, Served* out) -> asio::awaitable<void> {
    out->opened = co_await handshake(c);
    if (out->opened) {
      out->msg = (co_await readMsgAndMakeReply(c)).msg;
      co_await writeWire(c, toWire(*c, "ACK"));
      co_await closeTls(c);
    }
    // Closed after a failed handshake too: the client's read below goes on until the end of the
    // stream.
    c->sock.close();
  };
  asio::co_spawn(io, run(conn, &served), asio::detached);
  io.run();
  // Receives the end-of-stream error that finishes the read; the overload without it would throw.
  asio::error_code ec;
  asio::read(client, asio::dynamic_buffer(served.answered), ec);
  return served;
}

TEST(TlsHandshake, Table) {
  struct Case {
    const char* name;
    std::string input;
    bool closeAfterSending;
    Served want;
    std::string logged;
  };
  // The expected message lacks the framing bytes 0x0b and 0x1c 0x0d and ends with a line feed. In
  // the first row the frame arrives together with the hello, so it reaches the reader through the
  // plain text the handshake left in the buffer.
  const std::string frame = "\x0bMSH|^~\\&|A|B|C|D|20240501||ADT^A01|X1|P|2.5\x1c\r";
  const Case cases[] = {
      {"opened, and the message sent with the last handshake bytes is kept", "HELLO\n" + frame, false,
       {true, "MSH|^~\\&|A|B|C|D|20240501||ADT^A01|X1|P|2.5\n", "WELCOME\n[ACK]BYE\n"},
       "TLS TLSv1.3 FAKE_CIPHER client CN=fake socket id"},
      {"opened by a last step with nothing to send, then closed", "HI\n", true, {true, "", "[ACK]BYE\n"},
       "TLS TLSv1.3 FAKE_CIPHER client CN=fake socket id"},
      {"closed before the handshake ends", "HEL", true, {false, "", ""}, "TLS handshake failed: the client closed the connection"},
      {"failed on purpose", "HELP!\n", false, {false, "", ""}, "TLS handshake failed: bad hello"},
      {"a silent client ends at the read deadline", "", false, {false, "", ""},
       "TLS handshake failed: not finished within the read deadline"},
  };
  testing_support::TempDir dir;
  auto store = NewSettings(platform::RealDisk(), dir.path() / "conninfo.json");
  asio::io_context io;
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // A fresh capture for each row, so the counts below start from zero.
    testing_support::LogCapture log;
    Served got = serveOverLoopback(io, *store, c.input, c.closeAfterSending);
    EXPECT_EQ(got.opened, c.want.opened);
    EXPECT_EQ(got.msg, c.want.msg);
    EXPECT_EQ(got.answered, c.want.answered);
    EXPECT_EQ(log.With(c.logged).size(), 1u);
    EXPECT_EQ(log.With("TLS").size(), 1u) << "one line per handshake";
  }
}

namespace fs = std::filesystem;

// A port directory whose "tls" holds the identity of `certs`, and its client bundle when asked.
class TlsPortDir {
 public:
  TlsPortDir(const testing_support::TlsCerts& certs, bool withClientCAs) : certs_(certs) {
    fs::create_directories(tls());
    Put(kTlsIdentity, "server.p12");
    Put(kTlsPassword, "server.pass");
    if (withClientCAs) {
      Put(kTlsClientCAs, "client-ca.pem");
    }
  }
  fs::path port() const { return dir_.path() / "port2575"; }
  fs::path tls() const { return port() / kTlsDir; }
  void Put(const char* name, const std::string& from) const {
    fs::copy_file(certs_.File(from), tls() / name, fs::copy_options::overwrite_existing);
  }
  // The identity as an administrator's renewal leaves it: the same bytes, written later.
  void Renew() const {
    fs::path identity = tls() / kTlsIdentity;
    // The size stays the same, so the time alone has to change the stamp. A step of two seconds
    // shows even where the file system keeps times coarsely and the renewal follows the first
    // write at once.
    fs::last_write_time(identity, fs::last_write_time(identity) + std::chrono::seconds(2));
  }

 private:
  const testing_support::TlsCerts& certs_;
  testing_support::TempDir dir_;
};

// Each round spoils the client bundle, expects the old credentials to stay, then restores the
// bundle and expects new ones. One port and one log serve both rounds, so the number of log lines
// of each kind must equal the round.
TEST(TlsPort, ChecksClientsAfterARenewalThatFindsNoClientBundle) {
  testing_support::TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& bundle) { fs::remove(bundle); }},
      {"unreadable",
       [](const fs::path& bundle) {
         // A directory in the bundle's place exists but cannot be read as a file, which differs
         // from a bundle that is simply missing.
         fs::remove(bundle);
         fs::create_directory(bundle);
       }},
  };
  TlsPortDir dir(certs, true);
  testing_support::LogCapture log;
  auto [port, err] = TlsPort::Open(dir.port());
  ASSERT_EQ(err, "");
  auto inUse = port.Current();
  ASSERT_TRUE(inUse && platform::VerifiesClients(*inUse));
  EXPECT_TRUE(log.With("accepts any client").empty());
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const fs::path bundle = dir.tls() / kTlsClientCAs;
    c.spoil(bundle);
    dir.Renew();
    EXPECT_EQ(port.Current(), inUse) << "the credentials that check clients stay";
    EXPECT_EQ(log.With("TLS files not taken, the ones in use stay:").size(), round);
    EXPECT_EQ(log.With(kTlsClientCAs).size(), round) << log.All();
    // Compares pointers: the very same credentials object must come back. The count of failures
    // next round would also show a second attempt here, as it would add another line.
    EXPECT_EQ(port.Current(), inUse) << "a failed reload is not tried again for the same files";

    // remove_all, because the bundle may be a directory by now, and copying a file onto that would
    // fail.
    fs::remove_all(bundle);
    dir.Put(kTlsClientCAs, "client-ca.pem");
    // The restored bundle makes a new credentials object, which is the one the next round must see
    // kept.
    inUse = port.Current();
    ASSERT_TRUE(inUse && platform::VerifiesClients(*inUse));
    EXPECT_EQ(log.With("TLS files taken for new connections").size(), round);
  }
}

TEST(TlsPort, APortStartedWithoutAClientBundleAcceptsAnyClientUntilOneComes) {
  testing_support::TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsPortDir dir(certs, false);
  testing_support::LogCapture log;
  auto [port, err] = TlsPort::Open(dir.port());
  ASSERT_EQ(err, "");
  EXPECT_FALSE(platform::VerifiesClients(*port.Current()));
  EXPECT_EQ(log.With("TLS port port2575 accepts any client: no client-ca.pem").size(), 1u) << log.All();

  // No Renew() is needed here: the bundle's part of the stamp goes from "-" to a size and time,
  // which is change enough to load again.
  dir.Put(kTlsClientCAs, "client-ca.pem");
  EXPECT_TRUE(platform::VerifiesClients(*port.Current()));
  // From here on the port checks clients, so the reload without a bundle fails and the credentials
  // taken with it stay in use.
  fs::remove(dir.tls() / kTlsClientCAs);
  dir.Renew();
  EXPECT_TRUE(platform::VerifiesClients(*port.Current())) << "kept until the relay starts without the bundle";
}

TEST(TlsPort, TellsWhatEachCertificateTakenSaysAndNothingForFilesNotTaken) {
  testing_support::TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsPortDir dir(certs, false);
  std::vector<platform::TlsIdentityFacts> told;
  // `told` is declared before the port, so it outlives the callback that refers to it.
  auto [port, err] = TlsPort::Open(dir.port(), [&told](platform::TlsIdentityFacts f) { told.push_back(std::move(f)); });
  ASSERT_EQ(err, "");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].subject, "");
  EXPECT_GT(told[0].notAfter, 0);
  EXPECT_FALSE(told[0].checksClients);
  EXPECT_EQ(told[0].notAfter, platform::DescribeTlsIdentity(*port.Current()).notAfter);
  // The Current() call in the line above found the same stamp, so nothing was loaded and nobody
  // was told.
  EXPECT_EQ(told.size(), 1u) << "unchanged files are not taken again";

  dir.Put(kTlsClientCAs, "client-ca.pem");
  port.Current();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].checksClients);

  fs::remove(dir.tls() / kTlsClientCAs);
  dir.Renew();
  // The load fails, since the bundle taken before made checking clients a requirement, and the
  // callback runs after successful loads alone.
  port.Current();
  EXPECT_EQ(told.size(), 2u) << "files that fail are not taken";
}

}  // namespace
}  // namespace mllp
