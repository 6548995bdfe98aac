#include "mllp/incoming/tls_port.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <string>

#include "mllp/incoming/read.h"
#include "mllp/incoming/stream.h"
#include "mllp/incoming/testing/loopback.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

using asio::ip::tcp;

// A session with a protocol of its own: the line "HELLO" opens it and is answered "WELCOME\n", the
// line "HI" opens it with nothing to answer, any other line fails it on purpose; then bytes pass as
// they are and sealed text is sent in brackets.
class FakeSession : public platform::TlsSession {
 public:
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

struct Served {
  bool opened = false;
  std::string msg;       // the first message read after the handshake
  std::string answered;  // what the client received
};

// Runs the handshake of the fake session after the client has sent `input`, and when it succeeded
// reads one message and answers it.
Served serveOverLoopback(Settings& store, const std::string& input, bool closeAfterSending) {
  asio::io_context io;
  tcp::socket client(io);
  auto conn = LoopbackConnection(io, client, store, input, closeAfterSending);
  conn->tls = std::make_unique<FakeSession>();
  Served served;
  auto run = [](std::shared_ptr<Connection> c, Served* out) -> asio::awaitable<void> {
    out->opened = co_await handshake(c);
    if (out->opened) {
      out->msg = (co_await readMsgAndMakeReply(c)).msg;
      co_await writeWire(c, toWire(*c, "ACK"));
    }
    c->sock.close();
  };
  asio::co_spawn(io, run(conn, &served), asio::detached);
  io.run();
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
  const std::string frame = "\x0bMSH|^~\\&|A|B|C|D|20240501||ADT^A01|X1|P|2.5\x1c\r";
  const Case cases[] = {
      {"opened, and the message sent with the last handshake bytes is kept", "HELLO\n" + frame, false,
       {true, "MSH|^~\\&|A|B|C|D|20240501||ADT^A01|X1|P|2.5\n", "WELCOME\n[ACK]"},
       "TLS TLSv1.3 FAKE_CIPHER client CN=fake socket id"},
      {"opened by a last step with nothing to send, then closed", "HI\n", true, {true, "", "[ACK]"},
       "TLS TLSv1.3 FAKE_CIPHER client CN=fake socket id"},
      {"closed before the handshake ends", "HEL", true, {false, "", ""}, "TLS handshake failed: the client closed the connection"},
      {"failed on purpose", "HELP!\n", false, {false, "", ""}, "TLS handshake failed: bad hello"},
      {"a silent client ends at the read deadline", "", false, {false, "", ""},
       "TLS handshake failed: not finished within the read deadline"},
  };
  testing_support::TempDir dir;
  auto store = NewSettings(dir.path() / "conninfo.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    Served got = serveOverLoopback(*store, c.input, c.closeAfterSending);
    EXPECT_EQ(got.opened, c.want.opened);
    EXPECT_EQ(got.msg, c.want.msg);
    EXPECT_EQ(got.answered, c.want.answered);
    EXPECT_EQ(log.With(c.logged).size(), 1u);
    EXPECT_EQ(log.With("TLS").size(), 1u) << "one line per handshake";
  }
}

}  // namespace
}  // namespace mllp
