// Reading one MLLP message from a connection and making the reply that will answer it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "mllp/incoming/connection.h"

namespace mllp {

struct ReadAttempt {
  std::size_t count = 0;  // bytes appended to the connection's buffer
  errs::Error err;        // "i/o timeout" when nothing came in time, "EOF" when the peer closed
  bool ended = false;     // the stream is over (closed, reset, or the socket closed here): no retry
};

// The outcomes: a message (msg and reply set), idle (msg empty, reply "timeout", readErr set) or
// refused (all empty).
struct ReadOutcome {
  std::string msg;
  std::string reply;
  errs::Error readErr;
  bool ended = false;  // idle because the stream is over
  // The settings as fetched for this message; its acknowledgement follows them too.
  ezjson::JsonMap settings;
  std::chrono::steady_clock::time_point firstByteAt = {};  // when the message's first bytes were at hand
};

// One wait of at most the byte wait, then one read of at most `most` bytes of what is there. The
// handshake reads without a bound: inside TLS a read appends at most a record that was waiting.
asio::awaitable<ReadAttempt> readOnce(std::shared_ptr<Connection> conn, std::size_t most = SIZE_MAX);

// Waits up to the byte wait for bytes. The end of the stream returns at once; other failures but a
// time-out are retried after a pause until `deadline` has passed.
asio::awaitable<ReadAttempt> liteRead(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                     std::size_t most);

// Reads the next message with the envelope in the settings, learning and saving missing envelope
// bytes. Every read that delivers bytes is reported to the pool as activity. A message longer than
// `maxMessageBytes`, still incomplete when its whole-message deadline has passed, or for whose
// bytes the relay-wide budget of `maxBufferedBytes` has no room, is refused.
// `fetched`: the settings already fetched for this message; nullptr: fetched here.
asio::awaitable<ReadOutcome> readMsgAndMakeReply(std::shared_ptr<Connection> conn, ezjson::JsonMap fetched = nullptr);

}  // namespace mllp
