// Reading one MLLP message from a connection and making the reply that will answer it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace mllp {

struct Connection;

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

// Reads the next message with the envelope in the settings, learning and saving missing envelope
// bytes. Every read that delivers bytes is reported to the pool as activity. A message longer than
// `maxMessageBytes`, still incomplete when its whole-message deadline has passed, or for whose
// bytes the relay-wide budget of `maxBufferedBytes` has no room, is refused.
// `fetched`: the settings already fetched for this message; nullptr: fetched here.
asio::awaitable<ReadOutcome> readMsgAndMakeReply(std::shared_ptr<Connection> conn, ezjson::JsonMap fetched = nullptr);

}  // namespace mllp
