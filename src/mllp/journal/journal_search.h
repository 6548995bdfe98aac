// Searching the journal for the messages a text names: a control id, a queue file name
// ("batch000000007/msg000000042", or only "msg000000042"), or a sender's address (with or without
// its port). A month of a busy relay's journal is a few gigabytes, so the files are searched as raw
// bytes for the text first, and only the lines that hold it are read as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "mllp/journal/day_scan.h"
#include "mllp/journal/journal_line.h"
#include "platform/disk.h"

namespace mllp::journal {

// One message's way: its lines in time order, from its "stored" line when the journal still holds it.
struct Story {
  std::string port;
  std::string file;
  std::vector<Line> lines;
  std::vector<std::string> raw;  // each line as written, without its line feed
};

struct SearchOptions {
  int64_t days = 30;  // the files of this many days up to `today`, today's included
  std::chrono::sys_days today{};
  size_t most = 100;  // stories answered at most: the newest ones
};

struct Found {
  std::vector<Story> stories;  // in time order
  int64_t more = 0;  // older messages that matched too, beyond `most`
};

// `scan`: how the files are read, which changes nothing found.
errs::Result<Found> SearchJournal(platform::Disk& disk, const std::filesystem::path& dir, std::string_view text,
                                  const SearchOptions& options, const ScanOptions& scan = ScanOptions());

}  // namespace mllp::journal
