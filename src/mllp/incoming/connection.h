// The task that serves one accepted connection until its sender goes or the pool ends it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "platform/tls.h"

namespace mllp {

class MessageBatcher;

// Reads messages, has the port's batcher store each one and acknowledges it only once it is on
// the disk; consults the pool whenever the connection is idle. Closes the connection at the end.
// With credentials, the connection is served inside TLS once its handshake has succeeded.
asio::awaitable<void> acceptMsg(std::shared_ptr<MessageBatcher> batcher, asio::ip::tcp::socket socket,
                                std::shared_ptr<const platform::TlsCredentials> tls = nullptr);

}  // namespace mllp
