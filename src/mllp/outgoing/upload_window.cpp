/*
 * Prepares several messages ahead while handing them out strictly in the order they were admitted.
 * admit puts a message at the back of underWay_ and may start a thread for it; takeOldest removes
 * the front one and waits for its result, or prepares it on the spot. bytes_ follows the queue, so
 * both limits count exactly what is under way.
 */
#include "mllp/outgoing/upload_window.h"

#include <exception>
#include <utility>

#include "mllp/store/settings_keys.h"

namespace mllp {
namespace fs = std::filesystem;

DeliveryOptions deliveryOptions(const ezjson::JsonMap& settings, DeliveryOptions defaults) {
  DeliveryOptions options = std::move(defaults);
  options.window = settings::WholeNumberIfSet(settings, settings::kUploadWindow).value_or(options.window);
  return options;
}

Window::Window(PrepareFile prepare, platform::Disk& disk, const DeliveryOptions& options)
    : prepare_(std::move(prepare)), disk_(disk), options_(options) {}

// A file whose size cannot be told counts as empty: its read, when its turn comes, reports why.
int64_t Window::sizeOf(const fs::path& file) {
  auto [size, err] = disk_.FileSize(file);
  return err ? 0 : size;
}

Window::~Window() {
  stop_.request_stop();
  underWay_.clear();  // joins every thread, after all of them were told to stop
}

bool Window::admit(const fs::path& file) {
  const int64_t size = sizeOf(file);
  Message message{file, size, {}, {}};
  if (!underWay_.empty()) {
    const int64_t room = quickServer_ ? 1 : options_.window;
    // With windowBytes at 1048576, 700000 bytes under way and a file of 400000 make 1100000:
    // refused, and nothing of it is stored.
    if (static_cast<int64_t>(underWay_.size()) >= room || bytes_ + size > options_.windowBytes) {
      return false;
    }
    runAhead(message);
  }
  underWay_.push_back(std::move(message));
  bytes_ += size;
  return true;
}

errs::Result<PreparedMessage> Window::takeOldest() {
  Message oldest = std::move(underWay_.front());
  underWay_.pop_front();
  bytes_ -= oldest.size;
  // No valid future means the message entered an empty window and got no thread.
  return oldest.prepared.valid() ? oldest.prepared.get() : prepare_(oldest.file, stop_.get_token());
}

void Window::runAhead(Message& message) {
  std::promise<errs::Result<PreparedMessage>> promise;
  message.prepared = promise.get_future();
  // The path is copied because the Message is moved into the deque afterwards; prepare_ can be a
  // reference since the destructor joins the threads before it goes.
  message.thread = std::jthread([&prepare = prepare_, file = message.file, stop = stop_.get_token(),
                                 promise = std::move(promise)]() mutable {
    try {
      promise.set_value(prepare(file, stop));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
}

}  // namespace mllp
