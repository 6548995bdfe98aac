// Delivery of one port directory's stored messages over a logged-in session, batch by batch and
// file by file in name order: an empty HL7 socket document, the file's upload under that
// document's file token, the document saved with the file's name, and the local file deleted once
// the server has accepted it. A turn's deletes are put on the disk together, with one flush of the
// batch directory at the turn's end.
//
// The empty document and the upload run ahead in the upload window (upload_window.h); the save of
// a message is sent only once the previous message was saved and its file deleted.
#pragma once

#include <cstdint>
#include <filesystem>

#include "cloud/errs/errors.h"
#include "ks6api/doc_api.h"
#include "mllp/outgoing/undeleted_files.h"
#include "mllp/outgoing/upload_window.h"
#include "mllp/store/queue_hold.h"
#include "platform/disk.h"

namespace mllp {

// One port directory's delivery, in turns. A turn delivers from the first batch directory that
// holds messages, in name order, until that batch is done or the turn's time is up; it always
// delivers at least one message, and the messages it has started are finished. The ports of a
// check take turns, so none waits for another whose queue never empties.
class PortDelivery {
 public:
  // Everything given must outlive the delivery.
  PortDelivery(ks6api::DocApi& api, platform::Disk& disk, std::filesystem::path batchsPath, UndeletedFiles& undeleted,
               const DeliveryOptions& options);

  // The number of messages the server accepted in this turn, and the failure that ended it, which
  // ends the port's delivery: the next check starts again with the file that failed.
  errs::Result<int64_t> takeTurn();
  // A turn found no message left, or failed: the port has no further turn in this check.
  bool done() const { return done_; }
  // The message at which the last turn failed; empty after a turn without a message's failure.
  const std::filesystem::path& failedFile() const { return failedFile_; }

 private:
  ks6api::DocApi* api_;
  platform::Disk* disk_;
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
// request it started has ended. `undeleted` deletes the delivered files and remembers those that
// could not be deleted, across calls.
errs::Result<int64_t> checkPortDir(ks6api::DocApi& api, platform::Disk& disk, const std::filesystem::path& batchsPath,
                                   UndeletedFiles& undeleted, const DeliveryOptions& options = {});
// The same with a memory of undeleted files for this call only.
errs::Result<int64_t> checkPortDir(ks6api::DocApi& api, platform::Disk& disk, const std::filesystem::path& batchsPath,
                                   const DeliveryOptions& options = {});

}  // namespace mllp
