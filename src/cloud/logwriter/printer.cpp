/*
 * Prints from one worker thread that takes items from a mailbox and hands each text to the sink. A
 * Sync marker travels through the same queue as the texts, so reaching it shows that whatever was
 * posted earlier has been printed.
 */
#include "cloud/logwriter/printer.h"

#include <utility>

#include "platform/textout.h"

namespace logwriter {
namespace {

void PrintToStdout(std::string_view text) { platform::WriteText(platform::TextStream::kOut, text); }

}  // namespace

Printer::Printer(Sink sink) : sink_(sink ? std::move(sink) : Sink(PrintToStdout)), thread_([this] { run(); }) {}

Printer::~Printer() {
  // Shutting comes first: it lets run() drain the queue and leave its loop, without which join()
  // would wait for ever.
  queue_.Shut();
  thread_.join();
}

void Printer::Print(std::string text) { queue_.Post(std::move(text)); }

void Printer::Sync() {
  std::promise<void> printed;
  std::future<void> done = printed.get_future();
  queue_.Post(std::move(printed));
  done.wait();
}

void Printer::run() {
  while (std::optional<Item> item = queue_.Take()) {
    if (auto* text = std::get_if<std::string>(&*item)) {
      sink_(*text);
    } else {
      std::get<std::promise<void>>(*item).set_value();
    }
  }
}

}  // namespace logwriter
