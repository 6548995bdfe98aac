// Test support: the server side of a loopback connection whose client has already sent its input,
// ready for the reading code, with short timers.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "mllp/incoming/read.h"

namespace mllp {

// `client` stays with the caller; with `closeAfterSending` its sending side is shut after `input`.
inline std::shared_ptr<Connection> LoopbackConnection(asio::io_context& io, asio::ip::tcp::socket& client,
                                                      Settings& store, const std::string& input,
                                                      bool closeAfterSending) {
  using namespace std::chrono_literals;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(input));
  if (closeAfterSending) {
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  ReceiveOptions options;
  options.timings.byteWait = 100ms;
  options.timings.readDeadline = 300ms;
  options.timings.retryPause = 20ms;
  options.settings = &store;
  auto conn = std::make_shared<Connection>(std::move(server), options);
  conn->sock.non_blocking(true);
  return conn;
}

}  // namespace mllp
