// The find command: where did message X go? It searches the journal of the last days and the
// queue for a control id, a queue file name or a sender's address, and tells each message's story
// in time order: stored, failed, held, released, delivered, or still queued (with its place) or
// held. It only reads, so it answers whether or not the relay runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "platform/disk.h"

namespace ks_hl7socket {

struct FindRequest {
  std::string text;
  std::optional<int64_t> days;  // none: the setting journalDays
  bool json = false;
};

// The words after "find": TEXT [--days N] [--json], in any order; the error is the usage problem.
errs::Result<FindRequest> ParseFindWords(const std::vector<std::string>& words);

struct FindEnv {
  std::filesystem::path root;  // the relay root
  platform::Disk* disk = nullptr;  // required
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The settings, for journalDays; unreadable ones leave its default.
  std::function<errs::Result<ezjson::JsonMap>(const std::filesystem::path& file)> readSettings;
};

// Prints what was found; kExitGood when something was, kExitProblem when nothing was or the
// journal could not be read.
int FindCommand(const FindEnv& env, const FindRequest& request, std::ostream& out);

}  // namespace ks_hl7socket
