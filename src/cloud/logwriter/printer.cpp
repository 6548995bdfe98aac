#include "cloud/logwriter/printer.h"

#include <cstdio>
#include <utility>

namespace logwriter {
namespace {

void PrintToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Printer::Printer(Sink sink) : sink_(sink ? std::move(sink) : Sink(PrintToStdout)), thread_([this] { run(); }) {}

Printer::~Printer() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Printer::Print(std::string text) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    queue_.push_back(std::move(text));
  }
  cv_.notify_all();
}

void Printer::Sync() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [this] { return queue_.empty() && !busy_; });
}

void Printer::run() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    cv_.wait(hold, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    hold.unlock();
    sink_(text);
    hold.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace logwriter
