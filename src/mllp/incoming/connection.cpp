#include "mllp/incoming/connection.h"

#include <asio/post.hpp>

namespace mllp {

Connection::Connection(asio::ip::tcp::socket socket, ReceiveOptions opts)
    : sock(std::move(socket)), timer(sock.get_executor()), com(newPoolCom()), options(opts) {}

// Closing the socket on the connection's own executor ends a read or a wait for bytes at once.
void closeSoon(std::weak_ptr<Connection> c) {
  std::shared_ptr<Connection> alive = c.lock();
  if (!alive) {
    return;
  }
  asio::post(alive->sock.get_executor(), [c] {
    if (auto conn = c.lock()) {
      conn->closing = true;
      if (!conn->awaitingAck) {
        asio::error_code ignored;
        conn->sock.close(ignored);
      }
    }
  });
}

}  // namespace mllp
