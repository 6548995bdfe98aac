/*
 * Names the journal's directory under a relay root, without disk access.
 */
#include "mllp/journal/journal.h"

namespace mllp::journal {

std::filesystem::path JournalDir(const std::filesystem::path& root) { return root / "journal"; }

}  // namespace mllp::journal
