/*
 * Runs one process-wide Asio context on detached threads. Handlers can run on either thread at
 * once, so state they share needs a strand.
 */
#include "mllp/incoming/net_context.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

constexpr int kNetThreads = 2;

struct NetState {
  asio::io_context ctx{kNetThreads};
  // Keeps run() going while no socket is open yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
};

void runNet(NetState* net) {
  for (;;) {
    try {
      // An exception from a handler leaves run() without stopping the context, so the loop can
      // call it again with no restart() and the remaining handlers still run.
      net->ctx.run();
      return;
    } catch (const std::exception& e) {
      logger::Log("lkjgne", "exception in f", e.what());
    }
  }
}

}  // namespace

asio::io_context& NetContext() {
  // Never destroyed: its threads run until the process ends.
  static NetState* net = [] {
    auto* state = new NetState;
    for (int i = 0; i < kNetThreads; ++i) {
      std::thread(runNet, state).detach();
    }
    return state;
  }();
  return net->ctx;
}

// A null pointer means the task ended normally and nothing is logged.
void logTaskEnd(std::exception_ptr escaped) {
  if (!escaped) {
    return;
  }
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "exception in f", e.what());
  } catch (...) {
    logger::Log("lkjgne", "exception in f", "unknown");
  }
}

}  // namespace mllp
