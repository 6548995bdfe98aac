// The one network context that serves every port's acceptor and every connection.
#pragma once

#include <asio/io_context.hpp>
#include <exception>

namespace mllp {

// Started on first use with two threads, and kept running for the life of the process.
asio::io_context& NetContext();

// The end of a network task: an exception that escaped it is logged ("lkjgne").
void logTaskEnd(std::exception_ptr escaped);

}  // namespace mllp
