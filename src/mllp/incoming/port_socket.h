// Opening a port's listening socket, shared by the listener and the set-up check. Apart from the
// listener's header, so that code which only starts listeners does not see Asio (nor, on Windows,
// the system headers it brings).
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>

namespace mllp {

// Opens, binds and listens on the port on every interface, as the relay's listener does: one socket
// for IPv6 and IPv4 alike where the system allows it, IPv4 alone where it has no IPv6.
asio::error_code openEveryInterface(asio::ip::tcp::acceptor& acceptor, uint16_t port);

}  // namespace mllp
