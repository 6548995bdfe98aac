/*
 * Tests the backward reader and the ordered picking on a fake disk. The reader's tests rebuild a
 * file from the runs handed over, for many chunk sizes, and provoke its two errors, an overlong
 * line and a file shorter than stated. The picking test compares the lines taken with a list built
 * beforehand, for several thread counts and limits on held bytes.
 */
#include "mllp/journal/day_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/fake_disks.h"

namespace mllp::journal {
namespace {

namespace fs = std::filesystem;

// The runs a reader hands over for `bytes`, in the order handed.
std::vector<std::string> runs(const std::string& bytes, size_t chunk, errs::Error* err = nullptr) {
  platform::testing::PowerLossDisk disk;
  EXPECT_FALSE(disk.WriteNewFile("/day", bytes, platform::FileAccess::kShared));
  std::vector<std::string> handed;
  BackwardReader reader(chunk);
  errs::Error scanErr = reader.Scan(disk, "/day", static_cast<int64_t>(bytes.size()), [&](std::string_view lines) {
    handed.emplace_back(lines);
    return true;
  });
  // With `err` the failure is the caller's to judge; without it a failure fails the test.
  if (err) {
    *err = scanErr;
  } else {
    EXPECT_FALSE(scanErr) << scanErr.Text();
  }
  return handed;
}

TEST(BackwardReader, HandsWholeLinesFromTheEndWhereverAChunkCutsThem) {
  for (const std::string bytes : {"first\nsecond line\n\nfourth\n", "first\nno line feed at the end", "x\n", "one"}) {
    // From single bytes to one byte more than the file, so that cuts fall at each position and the
    // last sizes take the file whole. For "x\n" and chunk 1, the "\n" alone is carried and "x\n"
    // comes as one run.
    for (size_t chunk = 1; chunk <= bytes.size() + 1; ++chunk) {
      std::string joined;
      for (const std::string& run : runs(bytes, chunk)) {
        // Each run starts a line and ends one: the file's end, or a line feed.
        EXPECT_TRUE(joined.empty() || run.ends_with('\n')) << run << " chunk " << chunk;
        joined.insert(0, run);
        // Stops the test before the subtraction below could wrap around.
        ASSERT_LE(joined.size(), bytes.size()) << "chunk " << chunk;
        const size_t at = bytes.size() - joined.size();
        EXPECT_TRUE(at == 0 || bytes[at - 1] == '\n') << run << " chunk " << chunk;
      }
      EXPECT_EQ(joined, bytes) << "chunk " << chunk;
    }
  }
}

TEST(BackwardReader, ALineLongerThanAnyTheJournalWritesIsAnError) {
  errs::Error err;
  const std::string bytes = "a line\n" + std::string(2 * kLongestLine, 'x') + "\nlast\n";
  // The first chunk hands over "last\n" and carries 65531 bytes. Each further chunk adds 65536, so
  // the seventeenth brings the piece to 1114107 bytes, past the limit of 1048576, about halfway
  // through the long line.
  const std::vector<std::string> handed = runs(bytes, 64 * 1024, &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no line break"), std::string::npos) << err.Text();
  EXPECT_EQ(handed, std::vector<std::string>{"last\n"});
}

TEST(BackwardReader, AFileThatShrankIsAnError) {
  platform::testing::PowerLossDisk disk;
  ASSERT_FALSE(disk.WriteNewFile("/day", "a\nb\n", platform::FileAccess::kShared));
  // The file has 4 bytes but 10 are stated, so the first read, 3 bytes from byte 7, lies beyond
  // its end.
  errs::Error err = BackwardReader(3).Scan(disk, "/day", 10, [](std::string_view) { return true; });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("shrank"), std::string::npos) << err.Text();
}

// Every line of every file, in order: files as given, each from its last line to its first. Few
// bytes may wait untaken, so the reading threads keep stopping for the caller.
TEST(PickInOrder, HandsLinesInTheFilesOrderNewestFirstWhateverTheThreads) {
  platform::testing::PowerLossDisk disk;
  std::vector<DayFile> files;
  std::vector<std::string> want;
  for (int f = 0; f < 5; ++f) {
    std::string bytes;
    for (int line = 0; line < 40; ++line) {
      bytes += "file " + std::to_string(f) + " line " + std::to_string(line) + "\n";
      // Inserts before the `line` lines this file already has, so its newest line comes first
      // while the files keep their order.
      want.insert(want.end() - line, "file " + std::to_string(f) + " line " + std::to_string(line));
    }
    files.push_back({"/f" + std::to_string(f), static_cast<int64_t>(bytes.size())});
    ASSERT_FALSE(disk.WriteNewFile(files.back().path, bytes, platform::FileAccess::kShared));
  }
  for (int threads : {1, 2, 3, 8}) {
    // A limit of 1 byte makes a reader wait until its previous lines are taken; 1 MiB is more than
    // a whole file here, so no reader waits.
    for (size_t held : {size_t{1}, size_t{1} << 20}) {
      std::vector<std::string> got;
      errs::Error err = PickInOrder(
          disk, files, {32, threads, held},
          [](std::string_view lines, std::vector<PickedLine>& picked) {
            // A run lists its lines in file order, so it is turned round on its own before being
            // appended. The files end with a line feed, so the search for one succeeds for each
            // line.
            std::vector<PickedLine> run;
            for (size_t at = 0; at < lines.size();) {
              const size_t feed = lines.find('\n', at);
              run.insert(run.begin(), PickedLine{std::string(lines.substr(at, feed - at)), "", false, false});
              at = feed + 1;
            }
            picked.insert(picked.end(), run.begin(), run.end());
          },
          [&](PickedLine&& line) { got.push_back(std::move(line.line)); });
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, want) << threads << " threads, " << held << " bytes held";
    }
  }
}

}  // namespace
}  // namespace mllp::journal
