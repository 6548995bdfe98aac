// Delivery of one port directory's stored messages over a logged-in session, batch by batch and
// file by file in name order: an empty HL7 socket document, the file's upload under that
// document's file token, the document saved with the file's name, and the local file deleted once
// the server has accepted it.
//
// Over a real network each request costs a round trip, so the steps that need no earlier message
// saved (the empty document and the upload) run ahead for the next messages of the batch, each on
// a connection of its own, while the saves go strictly one after another in queue order: the save
// of a message is sent only once the previous message was saved and its file deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "ks6api/session.h"
#include "mllp/store/queue_hold.h"
#include "platform/disk.h"

namespace mllp {

// Message files the server has accepted but that could not be deleted. Left alone, the next
// look-up would return such a file and it would be sent again and again. Instead it is logged once
// and kept here; every later scan passes over it (it is never sent again while the relay runs) and
// tries once more to delete it, forgetting it when it is gone. The uploader keeps one for its life;
// only check tasks touch it, and they never overlap.
class UndeletedFiles {
 public:
  explicit UndeletedFiles(platform::Disk& disk = platform::RealDisk()) : disk_(&disk) {}

  // Deletes a file the server has just accepted; a failure is logged and the file kept.
  void removeDelivered(const std::filesystem::path& file);
  // For the scans (PassOver): whether `file` is one kept here, after one more try to delete it.
  bool passOver(const std::filesystem::path& file);
  // Forgets the kept files that are gone (removed with a pruned batch directory, or by hand).
  void forgetGone();
  size_t size() const { return kept_.size(); }

 private:
  platform::Disk* disk_;
  std::set<std::filesystem::path> kept_;
};

// How far the delivery may run ahead of the saves.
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
  std::optional<PortLocking> portLock;
};

// The largest window the setting "uploadWindow" may ask for.
inline constexpr int64_t kMaxUploadWindow = 32;

// The window the value of "uploadWindow" asks for, when it is a whole number from 1 to
// kMaxUploadWindow; nothing otherwise.
std::optional<int64_t> uploadWindowOf(const ezjson::Value& value);

// `defaults` with what the settings ask for: "uploadWindow", a whole number from 1 to
// kMaxUploadWindow, or the default when it is absent. Any other value is logged and the default
// is used.
DeliveryOptions deliveryOptions(const ezjson::JsonMap& settings, DeliveryOptions defaults = {});

// One port directory's delivery, in turns. A turn delivers from the first batch directory that
// holds messages, in name order, until that batch is done or the turn's time is up; it always
// delivers at least one message, and the messages it has started are finished. The ports of a
// check take turns, so none waits for another whose queue never empties.
class PortDelivery {
 public:
  // Everything given must outlive the delivery.
  PortDelivery(ks6api::Session& sess, std::filesystem::path batchsPath, UndeletedFiles& undeleted,
               const DeliveryOptions& options);

  // The number of messages the server accepted in this turn, and the failure that ended it, which
  // ends the port's delivery: the next check starts again with the file that failed.
  errs::Result<int64_t> takeTurn();
  // A turn found no message left, or failed: the port has no further turn in this check.
  bool done() const { return done_; }
  // The message at which the last turn failed; empty after a turn without a message's failure.
  const std::filesystem::path& failedFile() const { return failedFile_; }

 private:
  ks6api::Session* sess_;
  std::filesystem::path path_;
  UndeletedFiles* undeleted_;
  const DeliveryOptions* options_;
  bool lookedUp_ = false;
  bool done_ = false;
  std::filesystem::path failedFile_;
};

// Delivers one port directory turn after turn until no message is left: the number of messages
// the server accepted in this call, and the first failure, which ends the delivery for this port
// directory; the next check starts again with the file that failed. A
// failure is reported when its message's turn comes, after the messages before it were saved;
// what runs ahead for later messages is then abandoned, and the call returns only once every
// request it started has ended. `undeleted` remembers delivered files that could not be deleted,
// across calls.
errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const std::filesystem::path& batchsPath,
                                   UndeletedFiles& undeleted, const DeliveryOptions& options = {});
// The same with a memory of undeleted files for this call only.
errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const std::filesystem::path& batchsPath,
                                   const DeliveryOptions& options = {});

}  // namespace mllp
