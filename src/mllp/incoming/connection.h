// One accepted connection: what its task holds while serving it, and how it is ended from outside.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "mllp/framing/framer.h"
#include "mllp/incoming/buffer_share.h"
#include "mllp/incoming/pool.h"
#include "mllp/incoming/receive_options.h"
#include "platform/tls.h"

namespace mllp {

// One accepted connection. Owned by its connection task alone.
struct Connection {
  Connection(asio::ip::tcp::socket socket, ReceiveOptions options);

  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  // Bytes received but not yet framed: what follows one message belongs to the next.
  ReadBuffer buf;
  poolCom com;
  ReceiveOptions options;
  std::unique_ptr<platform::TlsSession> tls;  // null on a plain port
  // From a whole message's arrival until its ACK is handled: the connection must not be displaced.
  bool awaitingAck = false;
  BufferShare share;
  // Asked to end (the port is closing, or the cap displaced it): it ends once the message in hand
  // is answered, and reads no other.
  bool closing = false;
};

// Ends the connection from any thread: at once when it is reading, and when its message is at the
// batcher, once that message is stored and answered. Nothing happens to one already gone.
void closeSoon(std::weak_ptr<Connection> c);

}  // namespace mllp
