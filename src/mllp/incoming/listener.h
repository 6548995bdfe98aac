// A port's listener: accepts connections on every interface and serves each on the shared network
// context, handing their messages to the port's batcher.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

namespace mllp {

class MessageBatcher;

// Opens the port named by the batcher's port directory and serves it; returns the port bound (port0
// binds any free one). A port that cannot be opened ends the process ("hendk: ...").
uint16_t listenOn(std::shared_ptr<MessageBatcher> batcher);

// Opens, binds and listens on the port on every interface, as the relay's listener does: one socket
// for IPv6 and IPv4 alike where the system allows it, IPv4 alone where it has no IPv6.
asio::error_code openEveryInterface(asio::ip::tcp::acceptor& acceptor, uint16_t port);

}  // namespace mllp
