#include "cloud/logwriter/logfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/clock.h"

namespace logwriter {
namespace fs = std::filesystem;
namespace {

constexpr size_t kKeptFiles = 5;

// The text of the last failed system call; the C++ streams say only that something failed.
std::string SysText() {
  int err = errno;
  return err != 0 ? std::generic_category().message(err) : std::string("input/output error");
}

errs::Error PathError(const char* op, const fs::path& path, const std::string& text) {
  return errs::Error::New(std::string(op) + " " + errs::PathText(path) + ": " + text);
}

// The shell pattern "<prefix>*.txt", letter case counting. Compared in the system's own encoding,
// so no file name needs converting.
bool Matches(const fs::path::string_type& name, const fs::path::string_type& prefix) {
  static const fs::path::string_type kSuffix = fs::path(".txt").native();
  return name.size() >= prefix.size() + kSuffix.size() && name.starts_with(prefix) && name.ends_with(kSuffix);
}

errs::Result<std::vector<fs::directory_entry>> ListByName(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return {std::move(entries), PathError("readdir", dir, ec.message())};
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return {std::move(entries), {}};
}

}  // namespace

std::string crlf(std::string_view b) {
  if (b.find('\r') != std::string_view::npos) {
    return std::string(b);
  }
  std::string out;
  out.reserve(b.size() + static_cast<size_t>(std::count(b.begin(), b.end(), '\n')));
  for (char c : b) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

std::string dayFileName(const std::string& prefix, std::chrono::system_clock::time_point when) {
  std::tm tm = platform::ToLocal(when).tm;
  char day[48];
  std::snprintf(day, sizeof day, "%04d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return prefix + "_" + day + "_log.txt";
}

errs::Result<DayFile> getFile(const LogTarget& target, std::chrono::system_clock::time_point when) {
  DayFile file{target.dir / dayFileName(target.prefix, when), {}};
  std::error_code ec;
  // Only a file known to be absent is new; one that cannot be inspected is appended to.
  bool created = fs::status(file.path, ec).type() == fs::file_type::not_found;
  errno = 0;
  // Append mode for a new file too: a file that appeared meanwhile is never truncated.
  file.out.open(file.path, std::ios::binary | std::ios::app);
  if (!file.out) {
    return {std::move(file), PathError("open", file.path, SysText())};
  }
  if (created) {
    // Old files that cannot be removed must not stop today's log.
    (void)pruneDir(target.dir, target.prefix);
    if (!target.appNameAndVersion.empty()) {
      file.out << crlf(target.appNameAndVersion + " Log\n");
      file.out.clear();  // a lost header is no reason to lose the lines
    }
  }
  return {std::move(file), errs::Error()};
}

errs::Error writeToFile(const LogTarget& target, std::chrono::system_clock::time_point when,
                        const std::vector<std::string>& buffers) {
  auto [file, err] = getFile(target, when);
  if (err) {
    return err;
  }
  errno = 0;
  for (const std::string& b : buffers) {
    if (!file.out.write(b.data(), static_cast<std::streamsize>(b.size()))) {
      return PathError("write", file.path, SysText());
    }
  }
  // Buffered bytes reach the file only here, so a full disk may show up only now.
  file.out.close();
  if (!file.out) {
    return PathError("write", file.path, SysText());
  }
  return {};
}

errs::Error pruneDir(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  const fs::path::string_type nativePrefix = fs::path(prefix).native();
  for (;;) {
    const fs::file_time_type now = fs::file_time_type::clock::now();
    auto [entries, err] = ListByName(dir);
    if (err) {
      return err;
    }
    size_t matched = 0;
    const fs::directory_entry* oldest = nullptr;
    fs::file_time_type oldestTime;
    for (const fs::directory_entry& entry : entries) {
      if (!Matches(entry.path().filename().native(), nativePrefix)) {
        continue;
      }
      ++matched;
      fs::file_time_type t = entry.last_write_time(ec);
      if (ec) {
        return PathError("stat", entry.path(), ec.message());
      }
      // Strictly earlier, so among equal times the first by name wins, and nothing written from
      // now on is ever chosen.
      if (t < now && (oldest == nullptr || t < oldestTime)) {
        oldest = &entry;
        oldestTime = t;
      }
    }
    if (matched <= kKeptFiles || oldest == nullptr) {
      return {};
    }
    if (fs::remove(oldest->path(), ec); ec) {
      return PathError("remove", oldest->path(), ec.message());
    }
    if (matched == kKeptFiles + 1) {
      return {};
    }
  }
}

}  // namespace logwriter
