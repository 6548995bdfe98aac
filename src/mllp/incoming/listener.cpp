#include "mllp/incoming/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <string>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/conn_cap.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/net_context.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/incoming/tls_port.h"
#include "mllp/store/fatal_exit.h"
#include "platform/resources.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

// A relay restarted at once must bind again on Linux; on Windows no other process may take the port
// over while it is ours, which address reuse there would allow.
void setAddressUse(tcp::acceptor& acceptor, asio::error_code& ec) {
#if defined(_WIN32)
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

// The connection cap is looked up at most this often, not for each of a flood's connections.
constexpr std::chrono::seconds kCapLookup(1);

// The relay-wide connection cap: the setting, and never more than the descriptors allow.
asio::awaitable<std::size_t> connectionCap(Settings* settings) {
  ezjson::JsonMap m = co_await fetchSettings(settings);
  co_return std::min(limitsFrom(m).maxConnections, descriptorBound(platform::OpenFileLimit()));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<MessageBatcher> batcher, tcp::acceptor acceptor, TlsPort tls) {
  Settings* settings = &batcher->options().store();
  ezjson::JsonMap m = co_await fetchSettings(settings);
  std::string skipKey = "skipAck";
  co_await boolOrFalse(settings, m, skipKey);
  const uint16_t port = acceptor.local_endpoint().port();
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t cap = 0;
  std::chrono::steady_clock::time_point capAt;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      logger::Log("hebxkj:", "port:", port, ec.message());
      pause.expires_after(batcher->options().timings.acceptRetryPause);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (auto now = std::chrono::steady_clock::now(); cap == 0 || now - capAt >= kCapLookup) {
      cap = co_await connectionCap(settings);
      capAt = now;
    }
    asio::co_spawn(asio::make_strand(NetContext()), acceptMsg(batcher, std::move(socket), cap, tls.Current()), logTaskEnd);
  }
}

}  // namespace

asio::error_code openEveryInterface(tcp::acceptor& acceptor, uint16_t port) {
  asio::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  const bool dualStack = !ec;
  if (!dualStack) {
    acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
  }
  if (!ec) {
    setAddressUse(acceptor, ec);
  }
  if (!ec) {
    acceptor.bind(tcp::endpoint(dualStack ? tcp::v6() : tcp::v4(), port), ec);
  }
  if (!ec) {
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  }
  return ec;
}

uint16_t listenOn(std::shared_ptr<MessageBatcher> batcher) {
  int64_t port = batcher->PortFromName();
  if (port < 0 || port > 65535) {
    FatalExit("hendk: listen tcp: invalid port " + std::to_string(port));
  }
  auto [tls, tlsErr] = TlsPort::Open(batcher->batchPath());
  if (!tlsErr.empty()) {
    FatalExit("tlsfat: port " + std::to_string(port) + ": " + tlsErr);
  }
  tcp::acceptor acceptor(NetContext());
  asio::error_code ec = openEveryInterface(acceptor, static_cast<uint16_t>(port));
  uint16_t bound = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) {
    FatalExit("hendk: listen tcp :" + std::to_string(port) + ": " + ec.message());
  }
  asio::co_spawn(NetContext(), acceptLoop(std::move(batcher), std::move(acceptor), std::move(tls)), logTaskEnd);
  return bound;
}

}  // namespace mllp
