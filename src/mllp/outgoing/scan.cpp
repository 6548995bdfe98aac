/*
 * Walks the queue on disk from the root down to the message files. Listings come from readDir
 * already sorted, and kept then filters them by a name test. hasFiles goes through the port
 * directories until getFirstNonEmptyMsgBatch finds files in one, so asking also prunes emptied
 * batch directories on the way. Errors gain a tag at each level they pass: an unreadable batch
 * directory leaves hasFiles as "jhsgsd: stguf: dhhfjg: open ...".
 */
#include "mllp/outgoing/scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "mllp/store/queue_layout.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

struct entry {
  std::string name;  // UTF-8, compared byte by byte
  fs::path path;
  bool isDir;
};

std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Lists `dir` sorted by name, byte by byte, telling directories from other entries.
errs::Result<std::vector<entry>> readDir(const fs::path& dir) {
  std::vector<entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A failure to open or to advance ends the loop and is reported after it, so a partly read
  // directory does not pass for a complete one.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // An entry whose kind cannot be read counts as no directory, and the listing goes on.
    std::error_code kindEc;
    bool isDir = it->is_directory(kindEc);
    entries.push_back({utf8(it->path().filename()), it->path(), isDir && !kindEc});
  }
  if (ec) {
    return {{}, errs::Error::New("open " + utf8(dir) + ": " + ec.message())};
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

// Only `name` is lowered, so an upper-case letter in `lowerPrefix` could never match.
bool hasPrefixIgnoringCase(std::string_view name, std::string_view lowerPrefix) {
  if (name.size() < lowerPrefix.size()) {
    return false;
  }
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
bool isDecimalInt64(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is cut off here; without the second
  // test "+-5" would then pass as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') {
      return false;
    }
  }
  int64_t value = 0;
  // Empty text is an error to from_chars, so a bare "batch" is refused; "12a" fails because
  // parsing stops before the end.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

bool isBatchDir(const entry& e) {
  constexpr std::string_view kPrefix = "batch";
  // The prefix test must come first: it guarantees the length that substr needs.
  return e.isDir && hasPrefixIgnoringCase(e.name, kPrefix) &&
         isDecimalInt64(std::string_view(e.name).substr(kPrefix.size()));
}

bool isMsgFile(const entry& e) { return !e.isDir && hasPrefixIgnoringCase(e.name, "msg"); }

bool isPortDir(const entry& e) { return e.isDir && PortNumberFromDirName(e.name) != 0; }

template <class Keep>
PathList kept(const std::vector<entry>& entries, Keep keep) {
  PathList paths;
  for (const entry& e : entries) {
    if (keep(e)) {
      paths.push_back(e.path);
    }
  }
  return paths;
}

}  // namespace

errs::Result<PathList> getPortDirs(const fs::path& root) {
  auto [entries, err] = readDir(root);
  if (err) {
    return {{}, err};
  }
  return {kept(entries, isPortDir), {}};
}

errs::Result<PathList> getBatchPaths(const fs::path& batchsPath) {
  auto [entries, err] = readDir(batchsPath / "files");
  if (err) {
    return {{}, errs::Error::New("fjjhi4: " + err.Text())};
  }
  return {kept(entries, isBatchDir), {}};
}

errs::Result<PathList> getMsgFiles(const fs::path& batchPath) {
  auto [entries, err] = readDir(batchPath);
  if (err) {
    return {{}, errs::Error::New("dhhfjg: " + err.Text())};
  }
  return {kept(entries, isMsgFile), {}};
}

errs::Result<PathList> getFirstNonEmptyMsgBatch(const fs::path& batchsPath, const PassOver& passOver) {
  auto [batches, err] = getBatchPaths(batchsPath);
  if (err) {
    return {{}, errs::Error::New("ksdjfk: " + err.Text())};
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    auto [files, filesErr] = getMsgFiles(batches[i]);
    if (filesErr) {
      return {{}, errs::Error::New("stguf: " + filesErr.Text())};
    }
    if (passOver) {
      std::erase_if(files, passOver);
    }
    if (!files.empty()) {
      return {std::move(files), {}};
    }
    // The last batch in name order stays even when empty. With batches holding 0, 0 and 2 files,
    // the first two are removed and the third is returned. Since passed-over files do not count,
    // the removal takes them along with their directory.
    if (i + 1 < batches.size()) {
      // A failed removal is harmless: the directory is found again at the next scan.
      std::error_code ignored;
      fs::remove_all(batches[i], ignored);
    }
  }
  return {{}, {}};
}

errs::Result<bool> hasFiles(const fs::path& root, const PassOver& passOver) {
  auto [ports, err] = getPortDirs(root);
  if (err) {
    return {false, errs::Error::New("jdhfj: " + err.Text())};
  }
  for (const fs::path& port : ports) {
    auto [files, filesErr] = getFirstNonEmptyMsgBatch(port, passOver);
    if (filesErr) {
      return {false, errs::Error::New("jhsgsd: " + filesErr.Text())};
    }
    if (!files.empty()) {
      return {true, {}};
    }
  }
  return {false, {}};
}

}  // namespace mllp
