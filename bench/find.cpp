// The find command's search over a month of a busy relay's journal: writes `days` day files of
// `perDay` messages each (a "stored" and a "delivered" line per message, as the relay writes them),
// (kept for the next run), then times searches for one control id, one queue file, a sender with few
// messages, a sender with all the others, and a miss.
// Prints one line per search: what was searched, the stories found, and the seconds it took, on the
// clock and of processor time (all threads).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "mllp/journal/journal_line.h"
#include "mllp/journal/journal_search.h"
#include "mllp/store/queue_layout.h"

namespace journal = mllp::journal;
using namespace std::chrono;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: bench_find <work dir> [days] [messages per day] [chunk KiB]\n");
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "journal";
  const int days = argc > 2 ? std::atoi(argv[2]) : 30;
  const int perDay = argc > 3 ? std::atoi(argv[3]) : 100000;
  journal::ScanOptions scan;
  scan.chunkBytes = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) * 1024 : scan.chunkBytes;
  platform::Disk& disk = platform::RealDisk();
  std::filesystem::create_directories(dir);
  const sys_days today = floor<std::chrono::days>(system_clock::now());
  int64_t n = 0;
  uintmax_t bytes = 0;
  for (int d = days - 1; d >= 0; --d) {
    const journal::Time start = journal::Time(today - std::chrono::days(d));
    const std::filesystem::path file = dir / journal::DayFileName(start);
    if (std::filesystem::exists(file)) {  // made by an earlier run with the same numbers
      bytes += std::filesystem::file_size(file);
      n += perDay;
      continue;
    }
    std::string lines;
    for (int i = 0; i < perDay; ++i, ++n) {
      const journal::Time at = start + milliseconds(int64_t{i} * 86'400'000 / perDay);
      const std::string name = mllp::makeDirName(n / 1000 + 1) + "/" + mllp::makeMsgName(n % 1000 + 1);
      const std::string id = "CTL" + std::to_string(n);
      // One sender in a thousand is a small clinic's; the rest come from the big lab.
      const std::string peer = n % 1000 == 7 ? "10.7.7.7:4100" : "10.1.2.3:" + std::to_string(40000 + n % 20000);
      lines += journal::EncodeLine(
          at, journal::Stored{"port2575", peer, name, 2400, {id, "ORU^R01", "LAB", "NORTH", "RELAY", "CENTRAL"}});
      lines += journal::EncodeLine(at + seconds(20), journal::Delivered{"port2575", name, id, 180});
    }
    bytes += lines.size();
    if (errs::Error err = disk.WriteNewFile(file, lines, platform::FileAccess::kShared)) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
  std::printf("journal of %d days x %d messages: %.0f MB\n", days, perDay, static_cast<double>(bytes) / 1e6);
  const std::string middle = std::to_string(n / 2);
  for (const std::string& text : {"CTL" + middle, mllp::makeDirName(n / 2 / 1000 + 1) + "/" + mllp::makeMsgName(n / 2 % 1000 + 1),
                                 std::string("10.7.7.7"), std::string("10.1.2.3"), std::string("NOSUCHID")}) {
    const auto began = steady_clock::now();
    const std::clock_t cpuBegan = std::clock();
    auto [found, err] = journal::SearchJournal(disk, dir, text, {days, today, 100}, scan);
    const double took = duration<double>(steady_clock::now() - began).count();
    const double cpu = static_cast<double>(std::clock() - cpuBegan) / CLOCKS_PER_SEC;
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
    std::printf("find %-30s %3zu stories (+%lld more) in %.2f s (cpu %.2f s)\n", text.c_str(), found.stories.size(),
                static_cast<long long>(found.more), took, cpu);
  }
  return 0;
}
