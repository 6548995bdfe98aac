#include "mllp/outgoing/undeleted_files.h"

#include <system_error>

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

bool UndeletedFiles::passOver(const fs::path& file) {
  auto it = kept_.find(file);
  if (it == kept_.end()) {
    return false;
  }
  if (!disk_->Remove(file)) {
    kept_.erase(it);
  }
  return true;
}

void UndeletedFiles::forgetGone() {
  std::erase_if(kept_, [](const fs::path& file) {
    std::error_code ec;
    return !fs::exists(file, ec) && !ec;
  });
}

}  // namespace mllp
