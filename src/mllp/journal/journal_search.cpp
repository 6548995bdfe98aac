#include "mllp/journal/journal_search.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "cloud/ezjson/ezjson.h"
#include "mllp/journal/day_scan.h"

namespace mllp::journal {
namespace {

using std::chrono::sys_days;

// The raw (still escaped) text of a line's string member `key`: lines are written by EncodeLine,
// so a member's name in quotes followed by a colon occurs nowhere but as that member.
std::optional<std::string_view> rawMember(std::string_view line, std::string_view quotedKey) {
  // Looked for from the name's first letter: a quote is a line's commonest byte, and a search led
  // by one stops at every quote.
  const std::string_view name = quotedKey.substr(1);
  size_t at = line.find(name, 1);
  while (at != std::string_view::npos && line[at - 1] != '"') {
    at = line.find(name, at + 1);
  }
  at = at == std::string_view::npos ? at : at - 1;
  if (at == std::string_view::npos || at + quotedKey.size() >= line.size() || line[at + quotedKey.size()] != '"') {
    return std::nullopt;
  }
  const size_t start = at + quotedKey.size() + 1;
  for (size_t i = start; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return line.substr(start, i - start);
    }
  }
  return std::nullopt;
}

// What tells a line's story from others: its port and file.
void storyKeyInto(std::string& key, std::string_view line) {
  key = rawMember(line, "\"port\":").value_or("");
  key += '\0';
  key += rawMember(line, "\"file\":").value_or("");
}

std::string storyKey(std::string_view line) {
  std::string key;
  storyKeyInto(key, line);
  return key;
}

using Keys = std::set<std::string, std::less<>>;

// Once the newest stories answered are all begun, no other story is: a matched line of a story not
// open by then is at most counted, and the reading threads need not copy it. They learn here which
// stories were open then; fewer are open later, never more, so the set stays a safe guide.
class OpenStories {
 public:
  void Publish(Keys keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::make_shared<const Keys>(std::move(keys));
  }
  // None until the stories answered are all begun.
  std::shared_ptr<const Keys> Get() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Keys> keys_;
};

// What the search looks for, in the form lines hold it.
class Wanted {
 public:
  explicit Wanted(std::string_view text) {
    std::string quoted;
    ezjson::AppendQuoted(quoted, text);
    escaped_ = quoted.substr(1, quoted.size() - 2);
  }

  // The first place at or after `from` where the text occurs. The library's find (memchr for the
  // first byte, then a compare) beat a Boyer-Moore-Horspool search on journal lines for every kind
  // of text looked for, even ones whose first byte is common.
  size_t Find(std::string_view bytes, size_t from) const { return bytes.find(escaped_, from); }

  // Whether the line names the text as a control id, a file, or a sender.
  struct Match {
    bool byName = false;
    bool byPeer = false;
  };
  Match Matches(std::string_view line) const {
    const bool byName = rawMember(line, "\"controlId\":") == escaped_ || namesFile(rawMember(line, "\"file\":"));
    return {byName, !byName && namesPeer(rawMember(line, "\"peer\":"))};
  }

 private:
  bool namesFile(std::optional<std::string_view> file) const {
    return file &&
           (*file == escaped_ || (file->ends_with(escaped_) && (*file)[file->size() - escaped_.size() - 1] == '/'));
  }

  bool namesPeer(std::optional<std::string_view> peer) const {
    return peer && (*peer == escaped_ || (peer->starts_with(escaped_) && (*peer)[escaped_.size()] == ':'));
  }

  std::string escaped_;
};

// The line around `at`, without its line feed, given where a line at or before it begins: found
// forwards, as the search goes, for a backward look at every byte is slower than memchr.
std::string_view lineAround(std::string_view bytes, size_t lineStart, size_t at) {
  for (size_t feed = bytes.find('\n', lineStart); feed < at; feed = bytes.find('\n', lineStart)) {
    lineStart = feed + 1;
  }
  const size_t end = std::min(bytes.find('\n', at), bytes.size());
  return bytes.substr(lineStart, end - lineStart);
}

// Appends the lines of `bytes` (whole lines) that match, newest first; of a story not among
// `open` (when known) only a "stored" line, and only for its count.
void addHits(std::string_view bytes, const Wanted& wanted, const Keys* open, std::vector<PickedLine>& hits) {
  const size_t first = hits.size();
  std::string key;
  for (size_t at = wanted.Find(bytes, 0), lineStart = 0; at != std::string_view::npos;) {
    std::string_view line = lineAround(bytes, lineStart, at);
    if (const Wanted::Match match = wanted.Matches(line); match.byName || match.byPeer) {
      const bool stored = line.starts_with("{\"event\":\"stored\"");
      storyKeyInto(key, line);
      if (!open || open->contains(key)) {
        hits.push_back({std::string(line), key, stored, match.byPeer});
      } else if (stored) {
        hits.push_back({"", "", true, false});
      }
    }
    lineStart = static_cast<size_t>(line.data() + line.size() - bytes.data()) + 1;
    at = lineStart >= bytes.size() ? std::string_view::npos : wanted.Find(bytes, lineStart);
  }
  std::reverse(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end());
}

// The journal's files of the searched days, oldest first.
errs::Result<std::vector<DayFile>> dayFiles(platform::Disk& disk, const std::filesystem::path& dir,
                                            const SearchOptions& options) {
  auto [there, existsErr] = disk.Exists(dir);
  if (existsErr || !there) {
    return {{}, existsErr};
  }
  auto [entries, err] = disk.List(dir);
  if (err) {
    return {{}, err};
  }
  std::vector<std::pair<sys_days, std::filesystem::path>> days;
  const sys_days oldest = options.today - std::chrono::days(options.days - 1);
  for (const platform::DiskEntry& e : entries) {
    std::optional<sys_days> day = DayOfFileName(e.path.filename().string());
    if (!e.isDir && day && *day >= oldest && *day <= options.today) {
      days.emplace_back(*day, e.path);
    }
  }
  std::sort(days.begin(), days.end());
  std::vector<DayFile> files;
  for (auto& [day, path] : days) {
    auto [size, sizeErr] = disk.FileSize(path);
    if (sizeErr) {
      return {{}, sizeErr};
    }
    files.push_back({std::move(path), size});
  }
  return {std::move(files), errs::Error()};
}

// Builds the stories from the newest line backwards: a story is open until its "stored" line
// is met (the same name may be used again by a later message, which is another story).
class Collector {
 public:
  Collector(size_t most, OpenStories& told) : most_(most), told_(told) {}

  // A line without its story's key (see addHits) is counted as a story beyond those answered.
  void Add(PickedLine&& hit) {
    auto open = open_.find(hit.story);
    size_t index;
    if (open != open_.end()) {
      index = open->second;
    } else if (stories_.size() < most_) {
      index = stories_.size();
      stories_.push_back({});
      open = open_.emplace(std::move(hit.story), index).first;
      if (stories_.size() == most_) {
        told_.Publish(openKeys());
      }
    } else {
      more_ += hit.stored ? 1 : 0;
      return;
    }
    Pending& story = stories_[index];
    story.lines.push_back(std::move(hit.line));
    story.byPeer = story.byPeer || hit.byPeer;
    if (hit.stored) {
      open_.erase(open);
    }
  }

  struct Pending {
    std::vector<std::string> lines;  // newest first
    bool byPeer = false;
  };
  std::vector<Pending>& Stories() { return stories_; }
  int64_t More() const { return more_; }

 private:
  Keys openKeys() const {
    Keys keys;
    for (const auto& [key, index] : open_) {
      keys.insert(key);
    }
    return keys;
  }

  const size_t most_;
  OpenStories& told_;
  std::vector<Pending> stories_;  // newest first
  std::map<std::string, size_t, std::less<>> open_;
  int64_t more_ = 0;
};

// Lines of a story found through its sender hold neither the text nor, but for "stored", the
// sender: they are looked for by the story's port and file after its "stored" line.
class Follower {
 public:
  // `stories` newest first, each story's lines newest first; only stories found by their sender.
  explicit Follower(std::vector<Collector::Pending>& stories) {
    for (Collector::Pending& s : stories) {
      if (s.byPeer && !s.lines.empty() && s.lines.back().starts_with("{\"event\":\"stored\"")) {
        const std::string& stored = s.lines.back();
        following_[storyKey(stored)].push_back({&s, std::string(rawMember(stored, "\"time\":").value_or("")), {}});
      }
    }
  }

  bool Empty() const { return following_.empty(); }

  // The earliest time a followed story begins.
  std::string Earliest() const {
    std::string earliest;
    for (const auto& [key, list] : following_) {
      for (const Followed& f : list) {
        earliest = earliest.empty() ? f.since : std::min(earliest, f.since);
      }
    }
    return earliest;
  }

  // Takes the lines of a run newest first; runs must come newest first too.
  void Scan(std::string_view lines) {
    std::string_view rest = lines.ends_with('\n') ? lines.substr(0, lines.size() - 1) : lines;
    for (;;) {
      const size_t feed = rest.rfind('\n');
      take(feed == std::string_view::npos ? rest : rest.substr(feed + 1));
      if (feed == std::string_view::npos) {
        return;
      }
      rest = rest.substr(0, feed);
    }
  }

  // Puts the lines found into their stories, in the order they were written, before the "stored" line.
  void Finish() {
    for (auto& [key, list] : following_) {
      for (Followed& f : list) {
        auto& lines = f.story->lines;
        lines.insert(lines.end() - 1, std::make_move_iterator(f.found.rbegin()),
                     std::make_move_iterator(f.found.rend()));
      }
    }
  }

 private:
  struct Followed {
    Collector::Pending* story;
    std::string since;               // the time of its "stored" line
    std::vector<std::string> found;  // newest first
  };

  void take(std::string_view line) {
    if (line.starts_with("{\"event\":\"stored\"")) {
      return;
    }
    auto it = following_.find(storyKey(line));
    if (it == following_.end()) {
      return;
    }
    const std::string time(rawMember(line, "\"time\":").value_or(""));
    // The latest story of that name begun before the line.
    Followed* owner = nullptr;
    for (Followed& f : it->second) {
      if (f.since <= time && (!owner || owner->since < f.since)) {
        owner = &f;
      }
    }
    if (owner) {
      owner->found.emplace_back(line);
    }
  }

  std::map<std::string, std::vector<Followed>> following_;
};

// The lines, collected newest first and followed in any order, into time order.
errs::Result<Story> finish(Collector::Pending& pending) {
  // Stable: of two lines of one millisecond, the one found first (written later) stays first.
  std::stable_sort(pending.lines.begin(), pending.lines.end(), [](const std::string& a, const std::string& b) {
    return rawMember(a, "\"time\":") > rawMember(b, "\"time\":");
  });
  Story story;
  for (auto it = pending.lines.rbegin(); it != pending.lines.rend(); ++it) {
    auto [line, err] = DecodeLine(*it);
    if (err) {
      return {Story(), err};
    }
    story.lines.push_back(std::move(line));
    story.raw.push_back(std::move(*it));
  }
  story.port = rawMember(story.raw.front(), "\"port\":").value_or("");
  story.file = rawMember(story.raw.front(), "\"file\":").value_or("");
  return {std::move(story), errs::Error()};
}

}  // namespace

errs::Result<Found> SearchJournal(platform::Disk& disk, const std::filesystem::path& dir, std::string_view text,
                                  const SearchOptions& options, const ScanOptions& scan) {
  auto [oldestFirst, err] = dayFiles(disk, dir, options);
  if (err || text.empty()) {
    return {Found(), err};
  }
  const std::vector<DayFile> files(oldestFirst.rbegin(), oldestFirst.rend());
  const Wanted wanted(text);
  OpenStories open;
  Collector collector(options.most, open);
  if (errs::Error scanErr = PickInOrder(
          disk, files, scan,
          [&](std::string_view lines, std::vector<PickedLine>& picked) {
            addHits(lines, wanted, open.Get().get(), picked);
          },
          [&](PickedLine&& hit) { collector.Add(std::move(hit)); })) {
    return {Found(), scanErr};
  }
  Follower follower(collector.Stories());
  if (!follower.Empty()) {
    // Day files' names sort as their days do; the last one read is the earliest story's.
    const std::string first = "journal-" + follower.Earliest().substr(0, 10);
    BackwardReader reader(scan.chunkBytes);
    for (const DayFile& file : files) {
      if (file.path.filename().string() < first) {
        break;
      }
      if (errs::Error readErr = reader.Scan(disk, file.path, file.size, [&](std::string_view lines) {
            follower.Scan(lines);
            return true;
          })) {
        return {Found(), readErr};
      }
    }
    follower.Finish();
  }
  Found found;
  found.more = collector.More();
  for (auto pending = collector.Stories().rbegin(); pending != collector.Stories().rend(); ++pending) {
    auto [story, storyErr] = finish(*pending);
    if (storyErr) {
      return {Found(), storyErr};
    }
    found.stories.push_back(std::move(story));
  }
  return {std::move(found), errs::Error()};
}

}  // namespace mllp::journal
