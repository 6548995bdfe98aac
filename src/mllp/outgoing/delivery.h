// Delivery of one port directory's stored messages over a logged-in session, batch by batch and
// file by file in name order: an empty HL7 socket document, the file's upload under that
// document's file token, the document saved with the file's name, and the local file deleted once
// the server has accepted it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"

namespace mllp {

// Deletes one delivered message file; answers the failure, if any.
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code removeFromDisk(const std::filesystem::path& file);

// Message files the server has accepted but that could not be deleted. Left alone, the next
// look-up would return such a file and it would be sent again and again. Instead it is logged once
// and kept here; every later scan passes over it (it is never sent again while the relay runs) and
// tries once more to delete it, forgetting it when it is gone. The uploader keeps one for its life;
// only check tasks touch it, and they never overlap.
class UndeletedFiles {
 public:
  explicit UndeletedFiles(RemoveFile removeFile = removeFromDisk) : removeFile_(std::move(removeFile)) {}

  // Deletes a file the server has just accepted; a failure is logged and the file kept.
  void removeDelivered(const std::filesystem::path& file);
  // For the scans (PassOver): whether `file` is one kept here, after one more try to delete it.
  bool passOver(const std::filesystem::path& file);
  // Forgets the kept files that are gone (removed with a pruned batch directory, or by hand).
  void forgetGone();
  size_t size() const { return kept_.size(); }

 private:
  const RemoveFile removeFile_;
  std::set<std::filesystem::path> kept_;
};

// The number of messages the server accepted in this call, and the first failure, which ends the
// delivery for this port directory; the next check starts again with the file that failed.
// `undeleted` remembers delivered files that could not be deleted, across calls.
errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const std::filesystem::path& batchsPath,
                                   UndeletedFiles& undeleted);
// The same with a memory of undeleted files for this call only.
errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const std::filesystem::path& batchsPath);

}  // namespace mllp
