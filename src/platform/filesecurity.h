// Files that hold secrets (the settings file keeps the account password as the operator typed it):
// written so that only the service's own account and administrators can read them, and replaced so
// that a crash leaves either the old or the new content, never a half-written file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"

namespace platform {

// Replaces `file` with `bytes`: a temporary file beside it, created readable by its owner only
// (POSIX mode 0600; on Windows a protected DACL granting only SYSTEM and Administrators), flushed to
// the disk, then renamed over `file`. On failure `file` is left as it was and no temporary file
// remains.
errs::Error ReplaceFilePrivately(const std::filesystem::path& file, std::string_view bytes);

}  // namespace platform
