/*
 * Turns queue numbers into names and back, and finds the highest numbers in use. The parsers share
 * one case-blind prefix test, then read digits by two routes: batch numbers strictly in decimal,
 * port and message numbers through ParseAutoBaseInt. The tests on a QueueEntry add the
 * file-or-directory check, and the number searches apply them, as callbacks, to a sorted listing.
 * Nothing is kept between calls, so each search reads the disk anew.
 */
#include "mllp/store/queue_layout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include "mllp/store/relay_root.h"
#include "cloud/errs/errors.h"

namespace mllp {
namespace {

// std::tolower is undefined for a negative char, which a UTF-8 byte is where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores must stand between digits, or between a base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  // The kind of the last character: '0' a digit or base prefix, '_' an underscore, '!' anything
  // else, '^' nothing yet. An underscore is accepted only after '0', so "_10" fails at once and
  // "1__0" at its second underscore.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
    } else {
      if (saw == '_') {
        return false;
      }
      saw = '!';
    }
  }
  return saw != '_';
}

// lowerPrefix must already be lower case, as only the name is folded. The length test keeps
// std::equal from reading past a short name.
bool HasPrefixIgnoringCase(std::string_view name, std::string_view lowerPrefix) {
  return name.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), name.begin(), [](char want, char c) { return want == Lower(c); });
}

std::string padded(std::string_view prefix, int64_t n) {
  // A 64-bit number needs at most 20 characters with its sign, so the buffer cannot cut it short.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(n));
  return std::string(prefix) + digits;
}

constexpr std::string_view kBatchPrefix = "batch";
constexpr std::string_view kMsgPrefix = "msg";
constexpr std::string_view kPortPrefix = "port";

}  // namespace

std::string makeDirName(int64_t n) { return padded(kBatchPrefix, n); }
std::string makeMsgName(int64_t n) { return padded(kMsgPrefix, n); }
std::string makeTempMsgName(int64_t n) { return padded("tmpmsg", n); }

std::string makePortDirName(int64_t port) { return std::string(kPortPrefix) + std::to_string(port); }

std::filesystem::path FilesDir(const std::filesystem::path& portDir) { return portDir / kFilesDirName; }

std::filesystem::path HeldDir(const std::filesystem::path& portDir) { return portDir / kHeldDirName; }

std::filesystem::path DeliveryLockFile(const std::filesystem::path& portDir) { return portDir / "delivery.lock"; }


int64_t ParseAutoBaseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return 0;
  }
  unsigned base = 10;
  // A prefix counts only with something after it. "0x" alone falls to the octal branch, where 'x'
  // is refused as a digit; a lone "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Checked in full first: text that is not a number gives 0 even when its digits would overflow.
  bool underscores = false;
  for (char c : s) {
    char l = Lower(c);
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (l >= '0' && l <= '9') {
      digit = static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      digit = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return 0;
    }
    if (digit >= base) {
      return 0;
    }
  }
  // The whole text is passed, not s: for "0_7" s is just "_7", whose leading underscore would be
  // refused.
  if (underscores && !UnderscoresWellPlaced(text)) {
    return 0;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    char l = Lower(c);
    uint64_t digit = l <= '9' ? static_cast<uint64_t>(l - '0') : static_cast<uint64_t>(l - 'a' + 10);
    // Tested before multiplying, so value cannot wrap. For a positive number at
    // 922337203685477580, a next digit of 7 gives that same quotient and fits; 8 gives
    // 922337203685477579, so the maximum is returned.
    if (value > (limit - digit) / base) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * base + digit;
  }
  // Negating while unsigned lets a magnitude of 2^63 become the lowest int64_t without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

bool IsPortName(std::string_view name) { return HasPrefixIgnoringCase(name, kPortPrefix); }

int64_t PortNumberFromDirName(std::string_view name) {
  return IsPortName(name) ? ParseAutoBaseInt(name.substr(kPortPrefix.size())) : 0;
}

int64_t PortFromName(const std::filesystem::path& portDir) {
  std::filesystem::path last = portDir.filename();
  // A path ending in a separator has an empty filename; its parent is the same path without the
  // separator, so "root/port0x10/" still gives 16.
  if (last.empty()) {
    last = portDir.parent_path().filename();
  }
  return PortNumberFromDirName(errs::PathText(last));
}

std::optional<int64_t> BatchNumberFromName(std::string_view name) {
  if (!HasPrefixIgnoringCase(name, kBatchPrefix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kBatchPrefix.size());
  // from_chars takes a minus but no plus; "+-1" must still be refused.
  if (digits.size() >= 2 && digits[0] == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // from_chars stops at the first character it cannot use, so "0x10" would pass as 0 without the
  // check on end. Overflow is reported in ec and refused, not clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

bool IsMsgName(std::string_view name) { return HasPrefixIgnoringCase(name, kMsgPrefix); }

int64_t MsgNumberFromName(std::string_view name) {
  if (!IsMsgName(name)) {
    return 0;
  }
  // When all digits are zeros find_first_not_of returns npos, which std::min turns into the full
  // length; the empty rest parses as 0.
  std::string_view digits = name.substr(kMsgPrefix.size());
  // Leading zeros would make the number octal.
  digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of('0')));
  return ParseAutoBaseInt(digits);
}

errs::Result<std::vector<QueueEntry>> ListSorted(platform::Disk& disk, const std::filesystem::path& dir) {
  auto [listed, err] = disk.List(dir);
  if (err) {
    return {{}, err};
  }
  std::vector<QueueEntry> entries;
  for (platform::DiskEntry& e : listed) {
    // A braced list is evaluated left to right, so the name is read from e.path before the path is
    // moved out.
    entries.push_back({errs::PathText(e.path.filename()), std::move(e.path), e.isDir});
  }
  std::sort(entries.begin(), entries.end(), [](const QueueEntry& a, const QueueEntry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

bool IsPortDir(const QueueEntry& e) { return e.isDir && PortNumberFromDirName(e.name) != 0; }
bool IsBatchDir(const QueueEntry& e) { return e.isDir && BatchNumberFromName(e.name).has_value(); }
bool IsMsgFile(const QueueEntry& e) { return !e.isDir && IsMsgName(e.name); }

namespace {

// The largest number `numberOf` reads off an entry of `dir`; `floor` when none is larger.
errs::Result<int64_t> largestNumber(platform::Disk& disk, const std::filesystem::path& dir, int64_t floor,
                                    std::optional<int64_t> (*numberOf)(const QueueEntry&)) {
  auto [entries, err] = ListSorted(disk, dir);
  if (err) {
    return {0, err};
  }
  int64_t largest = floor;
  for (const QueueEntry& e : entries) {
    // Entries without a number are skipped. Since floor is the starting value, it can carry the
    // result of an earlier search.
    if (std::optional<int64_t> number = numberOf(e)) {
      largest = std::max(largest, *number);
    }
  }
  return {largest, {}};
}

std::optional<int64_t> batchNumberOf(const QueueEntry& e) {
  return IsBatchDir(e) ? BatchNumberFromName(e.name) : std::nullopt;
}

// A message name with no valid number, such as "msg000000001.tmp", counts as 0 and so never raises
// the result.
std::optional<int64_t> msgNumberOf(const QueueEntry& e) {
  return IsMsgFile(e) ? std::optional<int64_t>(MsgNumberFromName(e.name)) : std::nullopt;
}

// Whether `dir` holds a directory called `name`; a directory that cannot be listed is an error.
errs::Result<bool> hasSubdirectory(platform::Disk& disk, const std::filesystem::path& dir, std::string_view name) {
  auto [entries, err] = ListSorted(disk, dir);
  return {std::any_of(entries.begin(), entries.end(), [&](const QueueEntry& e) { return e.isDir && e.name == name; }),
          err};
}

// The largest number of `dir`'s entries as lastDirNum/lastFileNum count, where a missing
// `dir` (the held directory, made only by the first hold) counts as empty.
errs::Result<int64_t> largestIfPresent(platform::Disk& disk, const std::filesystem::path& dir, int64_t floor,
                                       std::optional<int64_t> (*numberOf)(const QueueEntry&)) {
  // Looking in the parent's listing tells a missing dir from one that exists but cannot be listed,
  // which remains an error. The parent itself must exist.
  auto [present, err] = hasSubdirectory(disk, dir.parent_path(), errs::PathText(dir.filename()));
  if (err || !present) {
    return {floor, err};
  }
  return largestNumber(disk, dir, floor, numberOf);
}

}  // namespace

errs::Result<int64_t> lastDirNum(platform::Disk& disk, const std::filesystem::path& portDir) {
  std::filesystem::path files = FilesDir(portDir);
  // Listing a missing files directory would fail, so a new port gets its directory before the
  // search.
  if (errs::Error err = ensureDir(files, disk)) {
    return {0, err};
  }
  auto [queued, err] = largestNumber(disk, files, 1, batchNumberOf);
  if (err) {
    return {0, err};
  }
  // The queued result is the floor for the held search: with batch 7 queued and batch 9 held the
  // answer is 9, and with neither it is 1.
  return largestIfPresent(disk, HeldDir(portDir), queued, batchNumberOf);
}

errs::Result<int64_t> lastUsedFileNum(platform::Disk& disk, const std::filesystem::path& portDir, int64_t batchNum) {
  auto [queued, err] = lastFileNum(disk, FilesDir(portDir) / makeDirName(batchNum));
  if (err) {
    return {0, err};
  }
  // largestIfPresent lists the parent of the directory it is given, here held itself. Without this
  // check, a port where nothing was ever held would fail instead of returning the queued number.
  auto [present, heldErr] = hasSubdirectory(disk, portDir, kHeldDirName);
  if (heldErr || !present) {
    return {queued, heldErr};
  }
  return largestIfPresent(disk, HeldDir(portDir) / makeDirName(batchNum), queued, msgNumberOf);
}

errs::Result<int64_t> lastFileNum(platform::Disk& disk, const std::filesystem::path& batchDir) {
  return largestNumber(disk, batchDir, 0, msgNumberOf);
}

}  // namespace mllp
