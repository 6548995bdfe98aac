#include "mllp/incoming/stream.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <variant>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/connection.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using std::chrono::steady_clock;

constexpr std::size_t kMinReadChunk = 4096;
constexpr std::size_t kMaxReadChunk = 1 << 20;

// Appends what the socket holds, at most `most` bytes, to `into`; returns the count.
std::size_t readSocket(asio::ip::tcp::socket& sock, ReadBuffer& into, std::size_t most, asio::error_code& ec) {
  std::size_t chunk = std::min(std::clamp(sock.available(ec), kMinReadChunk, kMaxReadChunk), most);
  std::size_t n = sock.read_some(asio::buffer(into.Prepare(chunk), chunk), ec);
  into.Commit(n);
  return n;
}

// The plain text may pass `most` by a record the session had waiting from an earlier read.
std::size_t readTls(Connection& c, std::size_t most, asio::error_code& ec) {
  ReadBuffer wire;
  readSocket(c.sock, wire, most, ec);
  if (ec) {
    return 0;
  }
  bool wasOpen = c.tls->Established();
  std::string plain;
  if (std::string failure = c.tls->Receive(wire.Pending(), plain); !failure.empty()) {
    // Nothing more can come through a failed session: it ends like a plain stream. A failure of the
    // handshake is logged by the handshake; a later one here, once.
    if (wasOpen && failure != "EOF") {
      logger::Log("tlsrdf", "TLS failed:", failure, "socket id", c.com.id);
    }
    ec = asio::error::eof;
    return 0;
  }
  std::size_t n = plain.size();
  std::copy(plain.begin(), plain.end(), c.buf.Prepare(n));
  c.buf.Commit(n);
  // A handshake step that has something to send, or that has just finished, goes back to the
  // handshake at once; only bytes that finish no record are waited on.
  if (n == 0 && !c.tls->HasOutgoing() && (wasOpen || !c.tls->Established())) {
    ec = asio::error::would_block;
  }
  return n;
}

// Reads what the socket holds, at most `most` bytes of it, without waiting and appends its plain
// text to the connection's buffer; returns how many bytes were appended. Inside TLS, bytes that
// finish no record yet give would_block, unless they made a handshake step (bytes to send, or the
// handshake done), which gives 0 and no error.
std::size_t readAvailable(Connection& c, std::size_t most, asio::error_code& ec) {
  return c.tls ? readTls(c, most, ec) : readSocket(c.sock, c.buf, most, ec);
}

// A failed read that no retry can mend: the peer closed or reset the stream, or the socket was
// closed here (a displaced connection).
bool streamEnded(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down || ec == asio::error::broken_pipe;
}

ReadAttempt failedRead(const asio::error_code& ec) {
  return ReadAttempt{0, errs::Error::New(ec == asio::error::eof ? std::string("EOF") : ec.message()), streamEnded(ec)};
}

// One read of at most `most` bytes of what the socket holds; nothing while it holds nothing.
std::optional<ReadAttempt> readReady(Connection& c, std::size_t most) {
  asio::error_code ec;
  std::size_t n = readAvailable(c, most, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return std::nullopt;
  }
  if (ec) {
    return failedRead(ec);
  }
  return ReadAttempt{n, errs::Error()};
}

}  // namespace

// Bytes already there are read without a wait: arming the timer and cancelling it again would wake
// another network thread for each message. Waiting for readability rather than reading lets the
// timer win without a received byte being thrown away.
asio::awaitable<ReadAttempt> readOnce(std::shared_ptr<Connection> c, std::size_t most) {
  using namespace asio::experimental::awaitable_operators;
  if (c->sock.non_blocking()) {
    if (std::optional<ReadAttempt> got = readReady(*c, most)) {
      co_return *got;
    }
  }
  c->timer.expires_after(c->options.timings.byteWait);
  for (;;) {
    auto ready = co_await (c->sock.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(use_awaitable)) ||
                           c->timer.async_wait(as_tuple(use_awaitable)));
    if (ready.index() == 1) {
      co_return ReadAttempt{0, errs::Error::New("i/o timeout")};
    }
    if (auto [ec] = std::get<0>(ready); ec) {
      co_return failedRead(ec);
    }
    if (std::optional<ReadAttempt> got = readReady(*c, most)) {
      co_return *got;
    }
  }
}

asio::awaitable<ReadAttempt> liteRead(std::shared_ptr<Connection> c, steady_clock::time_point deadline,
                                     std::size_t most) {
  for (;;) {
    ReadAttempt got = co_await readOnce(c, most);
    if (steady_clock::now() > deadline || got.count > 0 || got.ended ||
        got.err.Text().find("timeout") != std::string::npos) {
      co_return got;
    }
    c->timer.expires_after(c->options.timings.retryPause);
    co_await c->timer.async_wait(as_tuple(use_awaitable));
  }
}

std::string toWire(Connection& c, std::string plain) {
  if (!c.tls) {
    return plain;
  }
  if (std::string failure = c.tls->Seal(plain); !failure.empty()) {
    logger::Log("tlswrf", "TLS failed:", failure, "socket id", c.com.id);
  }
  return c.tls->TakeOutgoing();
}

asio::awaitable<bool> writeWire(std::shared_ptr<Connection> c, std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  // A reply mostly fits in the socket's buffer: sent at once, it needs no deadline, and no timer is
  // armed and cancelled (which would wake another network thread).
  if (c->sock.non_blocking()) {
    asio::error_code ec;
    bytes.erase(0, c->sock.write_some(asio::buffer(bytes), ec));
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return false;
    }
    if (bytes.empty()) {
      co_return true;
    }
  }
  c->timer.expires_after(c->options.timings.readDeadline);
  auto done = co_await (asio::async_write(c->sock, asio::buffer(bytes), as_tuple(use_awaitable)) ||
                        c->timer.async_wait(as_tuple(use_awaitable)));
  co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
}

}  // namespace mllp
