// Reading a month of journal without holding it: a day file is read from its end in chunks into
// one buffer used again for each chunk, and handed over as runs of whole lines; a few files are read
// at once on their own threads, and the lines picked from them reach the caller in the files' order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp::journal {

// The journal writes no line near this long; a file holding one is damaged, and reading it stops
// there rather than hold an ever longer piece of it.
inline constexpr size_t kLongestLine = size_t{1} << 20;

class BackwardReader {
 public:
  explicit BackwardReader(size_t chunkBytes) : chunk_(chunkBytes) {}

  // Calls `each` with runs of whole lines of the first `size` bytes of `file`, from its end to its
  // start; a run's lines are in file order, each ends with its line feed (but perhaps the file's
  // last). `each` answering false stops the reading, which is no failure.
  errs::Error Scan(platform::Disk& disk, const std::filesystem::path& file, int64_t size,
                   const std::function<bool(std::string_view lines)>& each);

 private:
  const size_t chunk_;
  // A chunk as read, followed by the beginning of the line the chunk read before it cut.
  std::string buffer_;
};

struct DayFile {
  std::filesystem::path path;
  int64_t size = 0;  // what is read of it: a line appended later belongs to no search begun before
};

// A line the search wants, held until the lines of newer files have been taken.
struct PickedLine {
  std::string line;
  std::string story;    // what tells its message's story from others: its port and file
  bool stored = false;  // a "stored" line
  bool byPeer = false;  // matched through its sender alone
};

struct ScanOptions {
  size_t chunkBytes = size_t{1} << 20;
  int threads = 2;  // files read at once
  // Lines picked from one file and not yet taken; beyond this its thread waits, so that memory
  // stays bounded even when every line matches.
  size_t heldBytes = size_t{4} << 20;
};

// Reads `files` on up to options.threads threads. `pick` runs on those threads with each run of
// lines (as BackwardReader hands them) and appends the lines it wants, newest first; `take` runs on
// the caller's thread and gets them file after file in the order of `files`, newest first within
// each. The first failure stops everything and is answered.
errs::Error PickInOrder(platform::Disk& disk, const std::vector<DayFile>& files, const ScanOptions& options,
                        const std::function<void(std::string_view lines, std::vector<PickedLine>& picked)>& pick,
                        const std::function<void(PickedLine&& line)>& take);

}  // namespace mllp::journal
