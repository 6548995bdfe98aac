// One console printer per log writer: prints texts in the order handed over, on its own thread, so
// the writer never waits for the console.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "cloud/mailbox/mailbox.h"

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

  // A text to print, or a Sync caller to release once everything before it is printed.
  using Item = std::variant<std::string, std::promise<void>>;

  Sink sink_;
  mailbox::Mailbox<Item> queue_;
  std::thread thread_;  // last, so it starts after everything it uses
};

}  // namespace logwriter
