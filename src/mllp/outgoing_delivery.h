// Delivery of one port directory's stored messages over a logged-in session, batch by batch and
// file by file in name order: an empty HL7 socket document, the file's upload under that
// document's file token, the document saved with the file's name, and the local file deleted once
// the server has accepted it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"

namespace mllp {

// Deletes one delivered message file; answers the failure, if any.
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code removeFromDisk(const std::filesystem::path& file);

// The number of messages the server accepted in this call, and the first failure, which ends the
// delivery for this port directory; the next check starts again with the file that failed.
errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const std::filesystem::path& batchsPath,
                                   const RemoveFile& removeFile = removeFromDisk);

}  // namespace mllp
