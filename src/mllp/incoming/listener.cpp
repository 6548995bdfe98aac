#include "mllp/incoming/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/net_context.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/store/fatal_exit.h"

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

asio::awaitable<void> acceptLoop(std::shared_ptr<MessageBatcher> batcher, tcp::acceptor acceptor) {
  Settings* settings = &batcher->options().store();
  ezjson::JsonMap m = co_await fetchSettings(settings);
  std::string skipKey = "skipAck";
  co_await boolOrFalse(settings, m, skipKey);
  const uint16_t port = acceptor.local_endpoint().port();
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      logger::Log("hebxkj:", "port:", port, ec.message());
      pause.expires_after(batcher->options().timings.acceptRetryPause);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    asio::co_spawn(asio::make_strand(NetContext()), acceptMsg(batcher, std::move(socket)), logTaskEnd);
  }
}

}  // namespace

uint16_t listenOn(std::shared_ptr<MessageBatcher> batcher) {
  int64_t port = batcher->PortFromName();
  if (port < 0 || port > 65535) {
    FatalExit("hendk: listen tcp: invalid port " + std::to_string(port));
  }
  tcp::endpoint endpoint(tcp::v4(), static_cast<uint16_t>(port));
  tcp::acceptor acceptor(NetContext());
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    setAddressUse(acceptor, ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  }
  uint16_t bound = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) {
    FatalExit("hendk: listen tcp :" + std::to_string(port) + ": " + ec.message());
  }
  asio::co_spawn(NetContext(), acceptLoop(std::move(batcher), std::move(acceptor)), logTaskEnd);
  return bound;
}

}  // namespace mllp
