#include "mllp/incoming/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <unordered_map>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/conn_cap.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/connection_task.h"
#include "mllp/incoming/net_context.h"
#include "mllp/incoming/port_socket.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/incoming/tls_port.h"
#include "mllp/store/fatal_exit.h"
#include "platform/resources.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

// The connection cap is looked up at most this often, not for each of a flood's connections.
constexpr std::chrono::seconds kCapLookup(1);

// The relay-wide connection cap: the setting, and never more than the descriptors allow.
asio::awaitable<std::size_t> connectionCap(Settings* settings) {
  ezjson::JsonMap m = co_await fetchSettings(settings);
  co_return std::min(limitsFrom(m).maxConnections, descriptorBound(platform::OpenFileLimit()));
}

}  // namespace

// Everything here is touched on the listener's strand alone.
class PortListener {
 public:
  PortListener(std::shared_ptr<MessageBatcher> batcher, uint16_t port)
      : strand(asio::make_strand(NetContext())),
        acceptor(strand),
        pause(strand),
        batcher(std::move(batcher)),
        port(port) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  // The pause between bind attempts, and after a failed accept.
  asio::steady_timer pause;
  const std::shared_ptr<MessageBatcher> batcher;
  TlsPort tls;  // loaded once the port is bound
  const uint16_t port;  // as named by the directory; 0 binds any free one
  // The connections accepted and not yet ended, by a number of the listener's own.
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> open;
  uint64_t nextKey = 0;
  bool closing = false;
  std::function<void()> closed;  // told once closing and no connection is left
};

namespace {

void tellIfClosed(PortListener& l) {
  if (l.closing && l.open.empty() && l.closed) {
    std::function<void()> closed = std::move(l.closed);
    l.closed = nullptr;
    closed();
  }
}

// Starts the connection's task on an executor of its own; the listener forgets it when it ends.
void serveConnection(std::shared_ptr<PortListener> l, tcp::socket socket, std::size_t cap) {
  auto c = std::make_shared<Connection>(std::move(socket), l->batcher->options());
  const uint64_t key = l->nextKey++;
  l->open.emplace(key, c);
  auto ended = [l, key](std::exception_ptr escaped) {
    logTaskEnd(escaped);
    asio::post(l->strand, [l, key] {
      l->open.erase(key);
      tellIfClosed(*l);
    });
  };
  asio::any_io_executor home = c->sock.get_executor();
  asio::co_spawn(home, acceptMsg(l->batcher, std::move(c), cap, l->tls.Current()), std::move(ended));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<PortListener> l, uint16_t port) {
  Settings* settings = &l->batcher->options().store();
  ezjson::JsonMap m = co_await fetchSettings(settings);
  std::string skipKey = "skipAck";
  co_await boolOrFalse(settings, m, skipKey);
  std::size_t cap = 0;
  std::chrono::steady_clock::time_point capAt;
  while (!l->closing) {
    // Each connection gets a strand of its own, made with its socket.
    asio::any_io_executor home = asio::make_strand(NetContext());
    auto [ec, socket] = co_await l->acceptor.async_accept(home, as_tuple(use_awaitable));
    if (l->closing) {
      break;
    }
    if (ec) {
      logger::Log("hebxkj:", "port:", port, ec.message());
      l->pause.expires_after(l->batcher->options().timings.acceptRetryPause);
      co_await l->pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (auto now = std::chrono::steady_clock::now(); cap == 0 || now - capAt >= kCapLookup) {
      cap = co_await connectionCap(settings);
      capAt = now;
    }
    if (!l->closing) {
      serveConnection(l, std::move(socket), cap);
    }
  }
}

}  // namespace

namespace {

// Binds the port, trying again while another socket holds it; false when the port was closed
// before it was bound.
asio::awaitable<bool> bindWithRetry(std::shared_ptr<PortListener> l) {
  const ReceiveTimings& timings = l->batcher->options().timings;
  const auto giveUpAt = std::chrono::steady_clock::now() + timings.bindRetryLimit;
  auto pause = timings.bindRetryPause;
  bool waited = false;
  for (;;) {
    asio::error_code ec = openEveryInterface(l->acceptor, l->port);
    if (!ec) {
      if (waited) {
        logger::Log("bndfre", "port", l->port, "is free again: listening");
      }
      co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (ec != asio::error::address_in_use || now >= giveUpAt) {
      FatalExit("hendk: listen tcp :" + std::to_string(l->port) + ": " + ec.message());
    }
    if (!waited) {
      waited = true;
      logger::Log("bndwai", "port", l->port, "is in use (" + ec.message() + "): trying again for up to",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.bindRetryLimit).count(), "seconds");
    }
    asio::error_code ignored;
    l->acceptor.close(ignored);
    l->pause.expires_after(std::min<std::chrono::steady_clock::duration>(pause, giveUpAt - now));
    co_await l->pause.async_wait(as_tuple(use_awaitable));
    if (l->closing) {
      co_return false;
    }
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, timings.bindRetryMaxPause);
  }
}

asio::awaitable<void> bindThenServe(std::shared_ptr<PortListener> l, std::function<void(uint16_t)> listening) {
  if (!co_await bindWithRetry(l)) {
    co_return;
  }
  // Only a port that is ours loads its key: a relay that cannot listen takes nothing from the files.
  auto [tls, tlsErr] = TlsPort::Open(l->batcher->batchPath(), l->batcher->options().tlsLoaded);
  if (!tlsErr.empty()) {
    FatalExit("tlsfat: port " + std::to_string(l->port) + ": " + tlsErr);
  }
  l->tls = std::move(tls);
  asio::error_code ec;
  const uint16_t bound = l->acceptor.local_endpoint(ec).port();
  listening(bound);
  co_await acceptLoop(std::move(l), bound);
}

}  // namespace

std::shared_ptr<PortListener> listenOn(std::shared_ptr<MessageBatcher> batcher,
                                       std::function<void(uint16_t)> listening) {
  int64_t port = batcher->PortFromName();
  if (port < 0 || port > 65535) {
    FatalExit("hendk: listen tcp: invalid port " + std::to_string(port));
  }
  auto l = std::make_shared<PortListener>(std::move(batcher), static_cast<uint16_t>(port));
  asio::co_spawn(l->strand, bindThenServe(l, std::move(listening)), logTaskEnd);
  return l;
}

uint16_t listenAndWait(std::shared_ptr<MessageBatcher> batcher) {
  auto bound = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> port = bound->get_future();
  listenOn(std::move(batcher), [bound](uint16_t p) { bound->set_value(p); });
  return port.get();
}

void closePort(std::shared_ptr<PortListener> port, std::function<void()> closed) {
  PortListener& listener = *port;
  asio::post(listener.strand, [l = std::move(port), closed = std::move(closed)]() mutable {
    l->closing = true;
    l->closed = std::move(closed);
    asio::error_code ignored;
    l->acceptor.close(ignored);
    l->pause.cancel();
    for (const auto& [key, c] : l->open) {
      closeSoon(c);
    }
    tellIfClosed(*l);
  });
}

}  // namespace mllp
