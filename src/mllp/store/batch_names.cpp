/*
 * Builds the names of batch directories and message files from their numbers, and finds the
 * highest number already on the disk by scanning a directory. Both searches share one scan and
 * differ in the prefix, the kind of entry, the lowest answer and the way digits are read.
 */
#include "mllp/store/batch_names.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string_view>
#include <system_error>

#include "mllp/store/queue_layout.h"
#include "mllp/store/relay_root.h"

namespace mllp {
namespace {

std::string padded(const char* prefix, int64_t n) {
  char digits[32];
  // Nine is a minimum width: 42 becomes "000000042", and a ten-digit number is written in full.
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(n));
  return prefix + std::string(digits);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "000000042" gives "42"; nothing but zeros gives an empty view, which parseDecimal turns into 0.
std::string_view withoutLeadingZeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

int64_t parseDecimal(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits that fit: "12.tmp" or an overflowing number gives 0, which never
  // beats the floor.
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// The largest of `floor` and the numbers of the entries of `dir` named prefix* (any letter case) that
// are directories or are not, as `wantDirs` says.
errs::Result<int64_t> largestEntry(const std::filesystem::path& dir, std::string_view prefix, bool wantDirs,
                                   int64_t floor, const std::function<int64_t(std::string_view)>& number) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return {0, errs::Error::New("open " + dir.string() + ": " + ec.message())};
  }
  int64_t largest = floor;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, which must still hold a failure of the scan itself when the loop ends;
    // a failed increment also ends it.
    std::error_code kindErr;
    if (it->is_directory(kindErr) != wantDirs) {
      continue;
    }
    std::string name = it->path().filename().string();
    if (lower(name).starts_with(prefix)) {
      largest = std::max(largest, number(withoutLeadingZeros(std::string_view(name).substr(prefix.size()))));
    }
  }
  if (ec) {
    return {0, errs::Error::New("readdir " + dir.string() + ": " + ec.message())};
  }
  return {largest, errs::Error()};
}

}  // namespace

std::string makeDirName(int64_t n) { return padded("batch", n); }

std::string makeMsgName(int64_t n) { return padded("msg", n); }

int64_t PortFromName(const std::filesystem::path& batchPath) {
  std::filesystem::path last = batchPath.filename();
  // A path ending in a separator has an empty last element, so "port2575/" is read through its
  // parent.
  if (last.empty()) {
    last = batchPath.parent_path().filename();
  }
  return PortNumberFromDirName(last.string());
}

errs::Result<int64_t> lastDirNum(const std::filesystem::path& batchPath) {
  std::filesystem::path files = batchPath / "files";
  if (errs::Error err = ensureDir(files)) {
    return {0, err};
  }
  // The floor of 1 makes an empty directory answer 1.
  return largestEntry(files, "batch", true, 1, parseDecimal);
}

errs::Result<int64_t> lastFileNum(const std::filesystem::path& batchDir) {
  // Creates nothing, so a missing batch directory is an error here.
  return largestEntry(batchDir, "msg", false, 0, ParseAutoBaseInt);
}

}  // namespace mllp
