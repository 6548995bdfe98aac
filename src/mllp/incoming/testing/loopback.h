// Test support: the server side of a loopback connection whose client has already sent its input,
// ready for the reading code, with short timers.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mllp/incoming/pool_task.h"
#include "mllp/incoming/connection.h"

namespace mllp {

// The reading tests' timers: short, so waits and deadlines pass in milliseconds.
inline ReceiveTimings ShortTimings() {
  using namespace std::chrono_literals;
  ReceiveTimings t;
  t.byteWait = 100ms;
  t.readDeadline = 300ms;
  t.retryPause = 20ms;
  return t;
}

// `client` stays with the caller; with `closeAfterSending` its sending side is shut after `input`.
// The connection takes its place in the process-wide pool's book, under no cap, as an accepted
// connection does, so that its reads are granted their share of the buffered bytes.
inline std::shared_ptr<Connection> LoopbackConnection(asio::io_context& io, asio::ip::tcp::socket& client,
                                                      Settings& store, const std::string& input,
                                                      bool closeAfterSending, ReceiveTimings timings = ShortTimings()) {
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(input));
  if (closeAfterSending) {
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  ReceiveOptions options;
  options.timings = std::move(timings);
  options.settings = &store;
  auto conn = std::make_shared<Connection>(std::move(server), options);
  conn->sock.non_blocking(true);
  // Far from the serials of the relay's own connections.
  static std::atomic<uint64_t> nextSerial{uint64_t{1} << 62};
  conn->share.serial = nextSerial++;
  Pool().Admit(conn->share.serial, SIZE_MAX, [] {}, [](bool) {});
  return conn;
}

}  // namespace mllp
