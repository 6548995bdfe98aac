#include "mllp/incoming/read.h"

#include <algorithm>
#include <optional>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "mllp/framing/framer.h"
#include "mllp/framing/quote.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/incoming/pool_task.h"
#include "mllp/framing/reply.h"
#include "mllp/framing/reply_compose.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/stream.h"

namespace mllp {
namespace {

using std::chrono::steady_clock;

const std::vector<int64_t> kDefaultEndBytes = {28, 13};

ezjson::Value intList(std::string_view bytes) {
  auto list = std::make_shared<std::vector<int64_t>>();
  for (char b : bytes) {
    list->push_back(static_cast<unsigned char>(b));
  }
  return list;
}

// Saves the envelope bytes the framer has just learned.
asio::awaitable<void> saveLearned(Settings* store, ezjson::JsonMap m, const Framer& framer, bool& savedStart,
                                  bool& savedEnd) {
  if (framer.learnedStart() && !savedStart) {
    savedStart = true;
    (void)ezjson::SetIface(m, intList(framer.rules().startBytes), {"mllpStartBytes"});
    co_await saveSettings(store, m);
  }
  if (framer.learnedEnd() && !savedEnd) {
    savedEnd = true;
    (void)ezjson::SetIface(m, intList(framer.rules().endBytes), {"mllpEndBytes"});
    co_await saveSettings(store, m);
  }
}

uint16_t localPort(const Connection& c) {
  asio::error_code ec;
  return c.sock.local_endpoint(ec).port();
}

// The first message of a learned envelope, as text and as the bytes that arrived: the start byte,
// the text and the first end byte.
void logLearnedMessage(std::string_view text, const FrameRules& rules) {
  logger::Log("ouefki", "First Message: ", quoteBytes(text));
  std::string head = rules.startBytes.substr(0, 1);
  head.append(text.substr(0, kQuoteBytes));
  if (text.size() < kQuoteBytes) {
    head.push_back(rules.endBytes[0]);
  }
  logger::Log("wkdgvc", "As Bytes: ", quotedByteList(head, text.size() + 2));
}

}  // namespace

// GCC 12, optimising, takes Asio's coroutine frame for one allocated by plain `operator new` and
// freed by the frame's own sized `operator delete` (asio/detail/memory.hpp), and warns at the end
// of this coroutine. The frame's allocator pairs them correctly; only this false positive is
// silenced, here where the frame is made.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<ReadOutcome> readMsgAndMakeReply(std::shared_ptr<Connection> c, ezjson::JsonMap fetched) {
  Settings* store = &c->options.store();
  c->com.err = errs::Error();
  ezjson::JsonMap m = std::move(fetched);
  if (!m) {
    m = co_await fetchSettings(store);
  }

  FrameRules rules;
  auto [ends, endsErr] = ezjson::GetArrayOfInts(m, {"mllpEndBytes"});
  rules.knowsEndBytes = !endsErr && !ends.empty();
  if (!rules.knowsEndBytes) {
    ends = kDefaultEndBytes;
    (void)ezjson::SetIface(m, intList(arrayOfIntsToBytes(ends)), {"mllpEndBytes"});
    co_await saveSettings(store, m);
  }
  rules.endBytes = arrayOfIntsToBytes(ends);
  if (auto [starts, startsErr] = ezjson::GetArrayOfInts(m, {"mllpStartBytes"}); !startsErr) {
    rules.startBytes = arrayOfIntsToBytes(starts);
  }

  const ReceiveLimits limits = limitsFrom(m);
  rules.maxTextBytes = limits.maxMessageBytes;
  // What the last message took beyond a chunk goes back to the budget before this one is read.
  shrinkShare(c->share, c->buf.Pending().size());

  Framer framer(rules);
  bool savedStart = false;
  bool savedEnd = false;
  std::optional<steady_clock::time_point> wholeBy;
  std::optional<steady_clock::time_point> firstByteAt;
  for (;;) {
    if (!c->buf.Empty()) {
      firstByteAt = firstByteAt.value_or(steady_clock::now());
      FrameResult fed = framer.Feed(c->buf.Pending());
      c->buf.Consume(fed.consumed);
      co_await saveLearned(store, m, framer, savedStart, savedEnd);
      if (fed.status == FrameStatus::kTooLarge) {
        logger::Log("qzmbxa", "Message larger than maxMessageBytes refused: port", localPort(*c), "bytes received",
                    framer.textSize(), "limit", limits.maxMessageBytes, "socket id", c->com.id);
        c->options.meters->Refused(Refusal::kTooLarge);
        co_return ReadOutcome{};
      }
      if (fed.status == FrameStatus::kRefused) {
        c->options.meters->Refused(Refusal::kMalformed);
        co_return ReadOutcome{};
      }
      if (fed.status == FrameStatus::kMessage) {
        break;
      }
      if (!wholeBy && framer.Started()) {
        wholeBy = c->options.timings.now() + limits.messageDeadline;
      }
    }
    if (wholeBy && c->options.timings.now() > *wholeBy) {
      logger::Log("tvnrke", "Message not complete within messageDeadlineSeconds, refused: port", localPort(*c),
                  "bytes received", framer.textSize(), "socket id", c->com.id);
      c->options.meters->Refused(Refusal::kIncomplete);
      co_return ReadOutcome{};
    }
    const std::size_t room = co_await roomToRead(c->share, c->buf.Pending().size() + framer.textSize(),
                                                 limits.maxBufferedBytes);
    if (room == 0) {
      co_return ReadOutcome{};
    }
    ReadAttempt got;
    if (framer.InTrailer()) {
      // The bytes after the first end byte are not waited for beyond one byte wait.
      got = co_await readOnce(c, room);
      if (got.count == 0) {
        framer.CompleteTrailer();
        break;
      }
    } else {
      got = co_await liteRead(c, steady_clock::now() + c->options.timings.readDeadline, room);
      if (got.count == 0) {
        co_return ReadOutcome{"", "timeout", got.err, got.ended, nullptr};
      }
    }
    Pool().ReportActivity(c->com.id);
    Tally(c->options.meters->bytesReceived, got.count);
  }

  std::string replyEnd;
  if (auto [replyBytes, replyErr] = ezjson::GetArrayOfInts(m, {"mllpReplyBytes"}); !replyErr) {
    replyEnd = arrayOfIntsToBytes(replyBytes);
  } else {
    replyEnd = framer.rules().endBytes;
    (void)ezjson::SetIface(m, intList(replyEnd), {"mllpReplyBytes"});
    co_await saveSettings(store, m);
  }
  std::string text = framer.TakeText();
  if (framer.learning()) {
    logLearnedMessage(text, framer.rules());
  }
  Composed out = composeMessage(std::move(text), framer.rules().startBytes, replyEnd, framer.learning());
  co_return ReadOutcome{std::move(out.msg), std::move(out.reply), errs::Error(), false, std::move(m),
                        firstByteAt.value_or(steady_clock::now())};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace mllp
