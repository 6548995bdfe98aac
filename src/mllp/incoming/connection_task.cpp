#include "mllp/incoming/connection_task.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <iostream>
#include <variant>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/batcher.h"
#include "mllp/store/queue_writer.h"
#include "mllp/incoming/await.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/read.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/incoming/pool_task.h"
#include "mllp/incoming/stream.h"
#include "mllp/incoming/tls_port.h"
#include "mllp/framing/quote.h"
#include "platform/resources.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// After a message this large is stored, the memory it took is handed back to the system.
constexpr std::size_t kReleaseAfterBytes = std::size_t{8} << 20;

// Serial numbers name connections in the cap; unlike the pool's ids they never repeat.
std::atomic<uint64_t> nextSerial{1};

// The pool's verdict on an idle connection: true to go on reading.
asio::awaitable<bool> reportIdle(std::shared_ptr<Connection> c, errs::Error readErr, bool ended) {
  c->com.err = readErr;
  c->com.ended = ended;
  std::cerr << ">Pool.InactivityC" << std::endl;
  std::function<void(Answer<pcReply>)> ask = [com = c->com](Answer<pcReply> answer) {
    Pool().ReportIdle(com, std::move(answer));
  };
  pcReply verdict = co_await awaitAnswer<pcReply>(std::move(ask));
  std::cerr << "<Pool.InactivityC" << std::endl;
  if (verdict.endCom) {
    logger::Log("wjdksf", verdict.message, c->com.id);
  }
  co_return !verdict.endCom;
}

// The sender's address and port, "10.1.2.3:50123" ("[::1]:50123"); an IPv4 sender reached
// through an IPv6 socket is named by its IPv4 address. Empty when the socket no longer knows.
std::string peerOf(const asio::ip::tcp::socket& sock) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint end = sock.remote_endpoint(ec);
  if (ec) {
    return "";
  }
  asio::ip::address address = end.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(end.port());
}

// `meanwhile` runs once the batcher has the message.
asio::awaitable<std::string> store(std::shared_ptr<MessageBatcher> batcher, std::string msg, std::string peer,
                                   std::function<void()> meanwhile) {
  auto text = std::make_shared<std::string>(std::move(msg));
  std::function<void(Answer<std::string>)> ask = [batcher, text, peer, meanwhile](Answer<std::string> reply) {
    batcher->Submit(SocketMsg{std::move(*text), std::move(reply), peer});
    meanwhile();
  };
  co_return co_await awaitAnswer<std::string>(std::move(ask));
}

// The write's result is not looked at: a sender that misses its ACK resends.
asio::awaitable<void> writeReply(std::shared_ptr<Connection> c, std::string reply) {
  co_await writeWire(c, toWire(*c, std::move(reply)));
}

// Follows the settings fetched for the message, so the store is asked once per message.
asio::awaitable<void> acknowledge(std::shared_ptr<Connection> c, std::string reply, ezjson::JsonMap m,
                                  std::chrono::steady_clock::time_point firstByteAt) {
  Settings* settings = &c->options.store();
  std::string skipKey = "skipAck";
  std::string logKey = "logAck";
  bool skipAck = co_await boolOrFalse(settings, m, skipKey);
  bool logAck = co_await boolOrFalse(settings, m, logKey);
  if (!skipAck) {
    co_await writeReply(c, reply);
    Tally(c->options.meters->acknowledged);
    c->options.meters->ackLatency.Observe(std::chrono::steady_clock::now() - firstByteAt);
    if (logAck) {
      logger::Log("djslpa", "ACK", c->com.id, quoteBytes(reply));
    }
  }
}

// The count covers the messages since the connection was last idle.
void logReceived(const char* tag, int64_t count, const std::string& id) {
  if (count > 0) {
    logger::Log(tag, "Received", count, "messages from socket id", id);
  }
}

// Asks the settings store for the settings of the connection's next message. They land in `slot` on
// the connection's own executor, normally while the current message is being stored, so that trip
// adds nothing between an ACK and the next message; when they come too late the read fetches its
// own, and this slot is dropped unread.
void fetchAhead(Settings* store, asio::any_io_executor home, std::shared_ptr<ezjson::JsonMap> slot) {
  store->AsyncGetMap([home, slot](ezjson::JsonMap m) {
    asio::post(home, [slot, m = std::move(m)]() mutable { *slot = std::move(m); });
  });
}

// Stores one message and answers it; meanwhile the connection is not displaced. `meanwhile` runs
// once the batcher has the message.
asio::awaitable<bool> storeAndAcknowledge(std::shared_ptr<MessageBatcher> batcher, std::shared_ptr<Connection> c,
                                          uint64_t serial, ReadOutcome got, std::string peer,
                                          std::function<void()> meanwhile) {
  c->awaitingAck = true;
  Pool().MessageHeld(serial);
  const std::size_t size = got.msg.size();
  std::string answer = co_await store(batcher, std::move(got.msg), peer, std::move(meanwhile));
  bool stored = answer == kStoredOkay;
  if (stored) {
    co_await acknowledge(c, std::move(got.reply), std::move(got.settings), got.firstByteAt);
  } else {
    logger::Log("8iejdk", "Reply not Okay", answer);
    c->options.meters->Refused(Refusal::kNotStored);
  }
  if (size >= kReleaseAfterBytes) {
    platform::ReleaseFreeMemory();
  }
  c->awaitingAck = false;
  Pool().MessageDone(serial);
  co_return stored;
}

asio::awaitable<void> serve(std::shared_ptr<MessageBatcher> batcher, std::shared_ptr<Connection> c, uint64_t serial) {
  const std::string& id = c->com.id;
  const std::string peer = peerOf(c->sock);
  logger::Log("jlsfff", "Creating socket", id);
  Pool().ReportActivity(id);
  int64_t count = 0;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::shared_ptr<ezjson::JsonMap> ahead;  // the next message's settings, asked for with this one
  for (;;) {
    if (c->closing) {
      logReceived("ekrkjg", count, id);
      co_return;
    }
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    ezjson::JsonMap fetched = ahead ? std::move(*ahead) : nullptr;
    ahead = nullptr;
    ReadOutcome got = co_await readMsgAndMakeReply(c, fetched);
    if (got.msg.empty() && got.reply.empty()) {
      logReceived("kjhytj", count, id);
      logger::Log("kdjajc", "Droping socket", id);
      co_return;
    }
    if (got.msg.empty()) {
      if (!co_await reportIdle(c, got.readErr, got.ended)) {
        co_return;
      }
      logReceived("ekrkjg", count, id);
      count = 0;
      continue;
    }
    Tally(c->options.meters->received);
    ahead = std::make_shared<ezjson::JsonMap>();
    // Asked for after the hand-off: woken first, the settings task would run ahead of the batcher.
    std::function<void()> fetch = [store = &c->options.store(), home, ahead] { fetchAhead(store, home, ahead); };
    if (!co_await storeAndAcknowledge(batcher, c, serial, std::move(got), peer, std::move(fetch))) {
      logReceived("ekrkjg", count, id);
      count = 0;
      continue;
    }
    Pool().ReportMessage(id);
    ++count;
  }
}

// Asks the cap for room. A displaced connection ends as closeSoon says.
asio::awaitable<bool> admit(std::shared_ptr<Connection> c, uint64_t serial, std::size_t limit) {
  std::function<void()> displace = [weak = std::weak_ptr<Connection>(c)] {
    if (auto victim = weak.lock()) {
      Tally(victim->options.meters->connectionsDisplaced);
    }
    closeSoon(weak);
  };
  std::function<void(Answer<bool>)> ask = [serial, limit, displace](Answer<bool> answer) {
    Pool().Admit(serial, limit, displace, std::move(answer));
  };
  co_return co_await awaitAnswer<bool>(std::move(ask));
}

// TLS when the port has credentials, its handshake counted; a plain port is always ready.
asio::awaitable<bool> secure(std::shared_ptr<Connection> c, std::shared_ptr<const platform::TlsCredentials> tls) {
  const bool counted = tls != nullptr;
  const bool ok = co_await startTls(c, std::move(tls));
  if (counted) {
    c->options.meters->Handshake(ok);
  }
  co_return ok;
}

}  // namespace

asio::awaitable<void> acceptMsg(std::shared_ptr<MessageBatcher> batcher, std::shared_ptr<Connection> c,
                                std::size_t maxConnections, std::shared_ptr<const platform::TlsCredentials> tls) {
  const uint64_t serial = nextSerial++;
  c->share.serial = serial;
  asio::error_code ignored;
  c->sock.non_blocking(true, ignored);
  PortMeters& meters = *c->options.meters;
  Tally(meters.connectionsAccepted);
  try {
    // The cap is taken before the handshake, so handshakes count against it too.
    if (!co_await admit(c, serial, maxConnections)) {
      Tally(meters.connectionsRefused);
    } else if (co_await secure(c, std::move(tls))) {
      co_await serve(batcher, c, serial);
      co_await closeTls(c);
    }
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "exception in f", e.what());
  }
  Pool().Leave(serial);
  c->sock.close(ignored);
  Tally(meters.connectionsClosed);
  logger::Log("iresof", "Closing socket", c->com.id);
}

}  // namespace mllp
