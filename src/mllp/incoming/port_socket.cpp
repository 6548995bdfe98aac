#include "mllp/incoming/port_socket.h"

#include <asio/ip/v6_only.hpp>

namespace mllp {
namespace {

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

}  // namespace mllp
