// The bytes of a connection, plain or inside TLS: the reading and writing code sees only plain text.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace mllp {

struct Connection;

// Reads what the socket holds, at most `most` bytes of it, without waiting and appends its plain
// text to the connection's buffer; returns how many bytes were appended. Inside TLS, bytes that finish no record yet give
// would_block, unless they made a handshake step (bytes to send, or the handshake done), which
// gives 0 and no error.
std::size_t readAvailable(Connection& c, std::size_t most, asio::error_code& ec);

// The bytes that carry `plain` to the peer (with anything the TLS session still has to send).
std::string toWire(Connection& c, std::string plain);

// Sends `bytes` within the read deadline; false when that failed or took too long.
asio::awaitable<bool> writeWire(std::shared_ptr<Connection> c, std::string bytes);

}  // namespace mllp
