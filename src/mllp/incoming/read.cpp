#include "mllp/incoming/read.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "mllp/incoming/framer.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/incoming/pool_task.h"
#include "mllp/incoming/reply.h"
#include "mllp/incoming/reply_compose.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using std::chrono::steady_clock;

constexpr std::size_t kMinReadChunk = 4096;
constexpr std::size_t kMaxReadChunk = 1 << 20;
const std::vector<int64_t> kDefaultEndBytes = {28, 13};

errs::Error readError(const asio::error_code& ec) {
  return errs::Error::New(ec == asio::error::eof ? std::string("EOF") : ec.message());
}

ezjson::Value intList(std::string_view bytes) {
  auto list = std::make_shared<std::vector<int64_t>>();
  for (char b : bytes) {
    list->push_back(static_cast<unsigned char>(b));
  }
  return list;
}

// One wait of at most the byte wait, then one read of what is there. Waiting for readability rather
// than reading lets the timer win without a received byte being thrown away.
asio::awaitable<ReadAttempt> readOnce(std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  c->timer.expires_after(c->options.timings.byteWait);
  for (;;) {
    auto ready = co_await (c->sock.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(use_awaitable)) ||
                           c->timer.async_wait(as_tuple(use_awaitable)));
    if (ready.index() == 1) {
      co_return ReadAttempt{0, errs::Error::New("i/o timeout")};
    }
    if (auto [ec] = std::get<0>(ready); ec) {
      co_return ReadAttempt{0, readError(ec)};
    }
    asio::error_code ec;
    std::size_t chunk = std::clamp(c->sock.available(ec), kMinReadChunk, kMaxReadChunk);
    std::size_t old = c->buf.size();
    c->buf.resize(old + chunk);
    std::size_t n = c->sock.read_some(asio::buffer(c->buf.data() + old, chunk), ec);
    c->buf.resize(old + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      continue;
    }
    if (ec) {
      co_return ReadAttempt{0, readError(ec)};
    }
    co_return ReadAttempt{n, errs::Error()};
  }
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

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, ReceiveOptions opts)
    : sock(std::move(socket)), timer(sock.get_executor()), com(newPoolCom()), options(opts) {}

asio::awaitable<ReadAttempt> liteRead(std::shared_ptr<Connection> c, steady_clock::time_point deadline) {
  for (;;) {
    ReadAttempt got = co_await readOnce(c);
    if (steady_clock::now() > deadline || got.count > 0 || got.err.Text().find("timeout") != std::string::npos) {
      co_return got;
    }
    c->timer.expires_after(c->options.timings.retryPause);
    co_await c->timer.async_wait(as_tuple(use_awaitable));
  }
}

asio::awaitable<ReadOutcome> readMsgAndMakeReply(std::shared_ptr<Connection> c) {
  Settings* store = &c->options.store();
  c->com.err = errs::Error();
  ezjson::JsonMap m = co_await fetchSettings(store);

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

  Framer framer(rules);
  bool savedStart = false;
  bool savedEnd = false;
  for (;;) {
    if (!c->buf.empty()) {
      FrameResult fed = framer.Feed(c->buf);
      c->buf.erase(0, fed.consumed);
      co_await saveLearned(store, m, framer, savedStart, savedEnd);
      if (fed.status == FrameStatus::kRefused) {
        co_return ReadOutcome{};
      }
      if (fed.status == FrameStatus::kMessage) {
        break;
      }
    }
    ReadAttempt got;
    if (framer.InTrailer()) {
      // The bytes after the first end byte are not waited for beyond one byte wait.
      got = co_await readOnce(c);
      if (got.count == 0) {
        framer.CompleteTrailer();
        break;
      }
    } else {
      got = co_await liteRead(c, steady_clock::now() + c->options.timings.readDeadline);
      if (got.count == 0) {
        co_return ReadOutcome{"", "timeout", got.err};
      }
    }
    Pool().ReportActivity(c->com.id);
  }

  std::string replyEnd;
  if (auto [replyBytes, replyErr] = ezjson::GetArrayOfInts(m, {"mllpReplyBytes"}); !replyErr) {
    replyEnd = arrayOfIntsToBytes(replyBytes);
  } else {
    replyEnd = framer.rules().endBytes;
    (void)ezjson::SetIface(m, intList(replyEnd), {"mllpReplyBytes"});
    co_await saveSettings(store, m);
  }
  bool learning = !framer.exampleBytes().empty();
  if (learning) {
    logger::Log("ouefki", "First Message: ", framer.text());
    logger::Log("wkdgvc", "As Bytes: ", byteList(framer.exampleBytes()));
  }
  Composed out = composeMessage(framer.text(), framer.rules().startBytes, replyEnd, learning);
  co_return ReadOutcome{std::move(out.msg), std::move(out.reply), errs::Error()};
}

}  // namespace mllp
