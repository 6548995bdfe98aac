// One console printer per log writer: prints texts in the order handed over, on its own thread, so
// the writer never waits for the console.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logwriter {

class Printer {
 public:
  using Sink = std::function<void(std::string_view)>;

  // An empty sink prints to the standard output stream.
  explicit Printer(Sink sink);
  // Prints whatever is still queued, then stops.
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Queues `text`; never waits for the sink.
  void Print(std::string text);
  // Returns once everything queued before the call has been printed.
  void Sync();

 private:
  void run();

  Sink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;  // the sink is printing a text already taken off the queue
  bool stop_ = false;
  std::thread thread_;  // last, so it starts after everything it uses
};

}  // namespace logwriter
