// The upload window: how far the delivery of one batch runs ahead of its saves.
//
// Over a real network each request costs a round trip, so the steps that need no earlier message
// saved (the empty document and the upload) run ahead for the next messages of the batch, each on
// a connection of its own, while the saves go strictly one after another in queue order. The
// window holds the messages under way and bounds them by count and by bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "mllp/journal/journal.h"
#include "mllp/store/queue_hold.h"
#include "platform/disk.h"

namespace mllp {

// How far the delivery may run ahead of the saves. Every member has an initializer, even an empty
// one, so that options naming only some members draw no missing-initializer warning from MinGW's
// compiler.
struct DeliveryOptions {
  // Messages under way at once, whose files are not yet deleted: the one being saved and those
  // whose empty document and upload run ahead of it. It bounds the requests (and so the connections
  // and the chunk buffers) in flight; 1 delivers one message after another.
  int64_t window = 8;
  // Bytes of the message files under way at once. A larger message waits until it is the only one,
  // so a few large messages never hold many chunk buffers, nor leave many uploads behind when a
  // save fails.
  int64_t windowBytes = 1 << 20;
  // A save answered within this time means a server so near that running ahead costs more (threads,
  // connections) than the round trips it hides: after such a save the window takes one message at
  // a time, until a save takes longer again.
  std::chrono::microseconds quickSave = std::chrono::milliseconds(2);
  // A port's turn: once this long has passed since the turn began, no further message of the port
  // is started, so a port whose queue never empties still lets the others have their turn.
  std::chrono::steady_clock::duration turn = std::chrono::seconds(5);
  // The clock a turn is measured on; called on the check task only.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The port's lock, which each turn holds from its listing to its last message's end, so that an
  // operator's hold or release (store/queue_hold.h) lands between turns. The relay's uploader
  // always sets it (NewUploader); only tests of a delivery with nothing beside it go without.
  std::optional<PortLocking> portLock{};
  // Where each delivered message's line goes (and, from the check, each failed one's). The relay's
  // uploader always sets it; tests of a delivery alone may go without.
  std::shared_ptr<journal::Journal> journal{};
};

// `defaults` with the window the setting "uploadWindow" asks for (its bounds are in the settings
// registry); absent or unusable (logged once): the default's window.
DeliveryOptions deliveryOptions(const ezjson::JsonMap& settings, DeliveryOptions defaults = {});

// A message ready for its save: the document to save, and its control id (MSH-10), taken from the
// bytes read for the upload so that the journal's line needs no second read of the file.
struct PreparedMessage {
  ezjson::JsonMap doc = ezjson::NewMap();
  std::string controlId;
};

// The steps of one message that need no earlier message saved. Once `stop` is requested it sends
// nothing more. It may run on a thread of its own.
using PrepareFile = std::function<errs::Result<PreparedMessage>(const std::filesystem::path& file, std::stop_token stop)>;

// The messages under way, oldest first. A message that runs ahead is prepared on a thread of its
// own, which hands its result (or its exception) back through a promise; one that enters an empty
// window is prepared by the check task itself when its turn comes, so with a window of 1 no thread
// is started at all. The check task takes the messages in order and saves them. However the window
// is left, what is still being prepared is abandoned and waited for, so no request of the window
// outlives it.
class Window {
 public:
  // `disk` tells the files' sizes and must outlive the window.
  Window(PrepareFile prepare, platform::Disk& disk, const DeliveryOptions& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  // Takes `file` if it fits, and starts preparing it when it runs ahead; an empty window takes any
  // file. After a quick save only an empty window takes one.
  bool admit(const std::filesystem::path& file);

  // The oldest message, once prepared; it leaves the window. An exception of its preparation is
  // thrown here, on the check task, when its turn comes.
  errs::Result<PreparedMessage> takeOldest();

  // How long the last save took to be answered.
  void saved(std::chrono::steady_clock::duration took) { quickServer_ = took <= options_.quickSave; }

 private:
  struct Message {
    std::filesystem::path file;
    int64_t size;
    // Valid once the message runs ahead on `thread`.
    std::future<errs::Result<PreparedMessage>> prepared;
    std::jthread thread;
  };

  void runAhead(Message& message);
  int64_t sizeOf(const std::filesystem::path& file);

  const PrepareFile prepare_;
  platform::Disk& disk_;
  const DeliveryOptions options_;
  // Tells the preparations under way to send nothing more.
  std::stop_source stop_;
  std::deque<Message> underWay_;
  int64_t bytes_ = 0;
  bool quickServer_ = false;  // the last save was quick: run ahead no further
};

}  // namespace mllp
