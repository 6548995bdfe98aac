/*
 * Tests whether a host can be reached by resolving its name and connecting, both under one time
 * limit. The two steps are chained callbacks on a local io_context, and they write into the
 * function's own variables while it runs.
 */
#include "platform/probe.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace platform {

Reach ConnectWithin(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  using asio::ip::tcp;
  Reach reach;
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  bool done = false;
  resolver.async_resolve(
      host, std::to_string(port), [&](const asio::error_code& ec, tcp::resolver::results_type found) {
        if (ec) {
          reach.error = "the host name does not resolve: " + ec.message();
          done = true;
          return;
        }
        reach.resolved = true;
        // Kept as the answer if no connection opens; a successful connect replaces it with the
        // address actually reached.
        reach.address = found.begin()->endpoint().address().to_string();
        asio::async_connect(socket, found, [&](const asio::error_code& connectErr, const tcp::endpoint& to) {
          if (!connectErr) {
            reach.address = to.address().to_string();
          } else {
            reach.error = "no connection: " + connectErr.message();
          }
          done = true;
        });
      });
  // Returns early once no work is left. Callbacks still pending at the limit are not run later, so
  // their references to locals stay unused.
  io.run_for(limit);
  if (!done) {
    reach.error = reach.resolved ? "no connection within " + std::to_string(limit.count()) + " ms"
                                 : "the host name did not resolve within " + std::to_string(limit.count()) + " ms";
  }
  asio::error_code ignored;
  socket.close(ignored);
  return reach;
}

}  // namespace platform
