/*
 * Deletes delivered message files and remembers in kept_ the paths whose delete failed.
 * removeDelivered adds to that set, passOver tries again on a later scan, and forgetGone drops
 * what has vanished.
 */
#include "mllp/outgoing/undeleted_files.h"

#include "cloud/errs/errors.h"
#include "cloud/logwriter/logger.h"

namespace mllp {

namespace fs = std::filesystem;

void UndeletedFiles::removeDelivered(const fs::path& file) {
  if (errs::Error err = disk_->Remove(file)) {
    kept_.insert(file);
    logger::Log("wkd7pe",
                "Message delivered but its file could not be deleted; it is not sent again while the relay runs:",
                errs::PathText(file) + ":", err.Text());
  }
}

void UndeletedFiles::flushDeletes(const fs::path& batchDir) {
  errs::Error err = disk_->FlushDirectory(batchDir);
  const std::string failure = err ? err.Text() : "";
  if (err && failure != lastFlushFailure_) {
    logger::Log("wkd7pf",
                "Deletes of delivered messages could not be put on the disk; after a power cut they may be sent again:",
                failure);
  }
  lastFlushFailure_ = failure;
}

bool UndeletedFiles::passOver(const fs::path& file) {
  auto it = kept_.find(file);
  if (it == kept_.end()) {
    return false;
  }
  // Forgotten only once the delete succeeds; the answer is true either way, because the file was
  // delivered and must not be sent.
  if (!disk_->Remove(file)) {
    kept_.erase(it);
  }
  return true;
}

void UndeletedFiles::forgetGone() {
  std::erase_if(kept_, [this](const fs::path& file) {
    auto [exists, err] = disk_->Exists(file);
    // A failed look-up does not prove the file gone, so it stays kept.
    return !exists && !err;
  });
}

}  // namespace mllp
