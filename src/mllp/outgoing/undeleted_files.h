// Message files the server has accepted but that could not be deleted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>

#include "platform/disk.h"

namespace mllp {

// Left alone, the next look-up would return such a file and it would be sent again and again.
// Instead it is logged once and kept here; every later scan passes over it (it is never sent again
// while the relay runs) and tries once more to delete it, forgetting it when it is gone. The
// uploader keeps one for its life; only check tasks touch it, and they never overlap.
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

}  // namespace mllp
