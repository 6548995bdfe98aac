#include "mllp/journal/journal.h"

namespace mllp::journal {

int JournalDays(const ezjson::JsonMap& settings) {
  auto [days, err] = ezjson::GetInt(settings, {"journalDays"});
  return !err && days >= 1 && days <= 3650 ? static_cast<int>(days) : kDefaultJournalDays;
}

std::filesystem::path JournalDir(const std::filesystem::path& root) { return root / "journal"; }

}  // namespace mllp::journal
