// What a group's flushes cost on this disk. The batch writer stores groups of 1, 10 and 50 messages
// of 1.5 KB on the real disk; then the directory flush that makes a group's renames durable is timed
// alone (one rename before each), so its share of a group's time shows.
//   bench_group_flush <queue directory> [groups per size]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mllp/store/queue_writer.h"
#include "platform/disk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Microseconds per group of `size` messages; negative when a message was not stored.
double storeGroups(const fs::path& port, int size, int groups) {
  const std::vector<std::string> group(size, "MSH|^~\\&|BENCH\r" + std::string(1500, 'x') + "\n");
  mllp::BatchWriter writer(platform::RealDisk(), port);
  writer.WriteGroup(group);  // learns the numbers and makes the directories outside the timing
  const Clock::time_point start = Clock::now();
  for (int g = 0; g < groups; ++g) {
    for (const std::string& answer : writer.WriteGroup(group)) {
      if (answer != mllp::kStoredOkay) {
        std::fprintf(stderr, "not stored: %s\n", answer.c_str());
        return -1;
      }
    }
  }
  return microsSince(start) / groups;
}

// Microseconds per directory flush, each after one rename in that directory.
double flushDirectory(const fs::path& dir, int times) {
  platform::Disk& disk = platform::RealDisk();
  if (platform::MakeDirectories(disk, dir)) {
    return -1;
  }
  double total = 0;
  for (int i = 0; i < times; ++i) {
    const fs::path temp = dir / ("tmp" + std::to_string(i));
    if (disk.WriteFlushedFile(temp, "MSH|x\n", platform::FileAccess::kShared) ||
        disk.Rename(temp, dir / ("msg" + std::to_string(i)))) {
      return -1;
    }
    const Clock::time_point start = Clock::now();
    if (disk.FlushDirectory(dir)) {
      return -1;
    }
    total += microsSince(start);
  }
  return total / times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_group_flush <queue directory> [groups per size]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int groups = argc > 2 ? std::atoi(argv[2]) : 200;
  for (int size : {1, 10, 50}) {
    double micros = storeGroups(dir / ("port" + std::to_string(size)), size, groups);
    if (micros < 0) {
      return 1;
    }
    std::printf("group of %2d: %8.0f us per group, %7.0f messages/s\n", size, micros, size * 1e6 / micros);
  }
  double flush = flushDirectory(dir / "dirflush", groups);
  if (flush < 0) {
    std::fprintf(stderr, "directory flush failed\n");
    return 1;
  }
  std::printf("directory flush after a rename: %.0f us\n", flush);
  return 0;
}
