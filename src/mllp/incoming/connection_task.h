// The task that serves one accepted connection until its sender goes or the pool ends it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "platform/tls.h"

namespace mllp {

class MessageBatcher;
struct Connection;

// Reads messages, has the port's batcher store each one and acknowledges it only once it is on
// the disk; consults the pool whenever the connection is idle. Closes the connection at the end.
// First the connection takes a place under the relay-wide cap of `maxConnections` connections; with
// credentials, it is then served inside TLS once its handshake has succeeded. Runs on the
// connection's own executor, the one its socket was made with.
asio::awaitable<void> acceptMsg(std::shared_ptr<MessageBatcher> batcher, std::shared_ptr<Connection> c,
                                std::size_t maxConnections,
                                std::shared_ptr<const platform::TlsCredentials> tls = nullptr);

}  // namespace mllp
