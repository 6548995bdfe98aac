// The deletion of message files the server has accepted: the deletes put on the disk, and the files
// that could not be deleted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "platform/disk.h"

namespace mllp {

// Left alone, the next look-up would return such a file and it would be sent again and again.
// Instead it is logged once and kept here; every later scan passes over it (it is never sent again
// while the relay runs) and tries once more to delete it, forgetting it when it is gone. The
// uploader keeps one for its life; only check tasks touch it, and they never overlap.
class UndeletedFiles {
 public:
  // `disk` must outlive it.
  explicit UndeletedFiles(platform::Disk& disk) : disk_(&disk) {}

  // Deletes a file the server has just accepted; a failure is logged and the file kept.
  void removeDelivered(const std::filesystem::path& file);
  // Puts the deletes made in `batchDir` on the disk with one flush of the directory: until then a
  // power cut may bring the delivered files back, to be sent again. A failure is logged (once
  // until it changes or a flush succeeds) and changes nothing else: the files it leaves at risk
  // were delivered and at worst go out once more.
  void flushDeletes(const std::filesystem::path& batchDir);
  // For the scans (PassOver): whether `file` is one kept here, after one more try to delete it.
  bool passOver(const std::filesystem::path& file);
  // Forgets the kept files that are gone (removed with a pruned batch directory, or by hand).
  void forgetGone();
  size_t size() const { return kept_.size(); }

 private:
  platform::Disk* disk_;
  std::set<std::filesystem::path> kept_;
  std::string lastFlushFailure_;  // the failure of the last flush, logged; empty after a success
};

}  // namespace mllp
