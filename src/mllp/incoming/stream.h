// The bytes of a connection, plain or inside TLS: the reading and writing code sees only plain text.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/errs/errors.h"

namespace mllp {

struct Connection;

struct ReadAttempt {
  std::size_t count = 0;  // bytes appended to the connection's buffer
  errs::Error err;        // "i/o timeout" when nothing came in time, "EOF" when the peer closed
  bool ended = false;     // the stream is over (closed, reset, or the socket closed here): no retry
};

// One wait of at most the byte wait, then one read of at most `most` bytes of what is there. The
// handshake reads without a bound: inside TLS a read appends at most a record that was waiting.
asio::awaitable<ReadAttempt> readOnce(std::shared_ptr<Connection> conn, std::size_t most = SIZE_MAX);

// Waits up to the byte wait for bytes. The end of the stream returns at once; other failures but a
// time-out are retried after a pause until `deadline` has passed.
asio::awaitable<ReadAttempt> liteRead(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                     std::size_t most);

// The bytes that carry `plain` to the peer (with anything the TLS session still has to send).
std::string toWire(Connection& c, std::string plain);

// Sends `bytes` within the read deadline; false when that failed or took too long.
asio::awaitable<bool> writeWire(std::shared_ptr<Connection> c, std::string bytes);

}  // namespace mllp
