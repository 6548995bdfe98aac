/*
 * Tells where a message went by joining two sources: the journal, which gives its events, and the
 * queue directories, which show where its file lies now. ParseFindWords makes the request;
 * FindCommand then settles the number of days, searches the journal and turns to the queue by name
 * only if the journal has no match. For each story it works out the whereabouts, in a vector that
 * runs parallel to the stories, and hands both to printText or printJson. The port locks are not
 * taken here, so a file may move between two looks at the disk.
 */
#include "ks_hl7socket/commands/find_command.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ks_hl7socket/commands/command_output.h"
#include "mllp/journal/journal.h"
#include "mllp/journal/journal_search.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/queue_reader.h"
#include "mllp/store/settings_file.h"
#include "mllp/store/settings_keys.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;
using mllp::journal::Line;
using mllp::journal::Story;

// Stories told at most; a sender's address may match a month of messages.
constexpr size_t kMostStories = 100;
constexpr char kHeldDirName[] = "held";

// Where a message is now, as far as the queue tells.
struct Whereabouts {
  std::string state;  // "delivered", "queued", "held" or "gone"
  int64_t place = 0;  // queued: its place in its port's queue, from 1
  int64_t queued = 0;  // queued: how many wait in that queue
};

// The part of a path that names a file under a port's files directory: "…/files/batch…/msg…"
// and "batch…/msg…" both name "batch…/msg…". Any other text is left as it is.
std::string queueName(const std::string& text) {
  // The last "files/" counts, so a directory of that name higher up does no harm:
  // "/srv/files/port2575/files/batch1/msg2" gives "batch1/msg2". Backslashes are turned only in a
  // name cut out this way, because queue names are written with "/".
  for (const char* files : {"files/", "files\\"}) {
    if (const size_t at = text.rfind(files); at != std::string::npos) {
      std::string name = text.substr(at + std::string_view(files).size());
      std::replace(name.begin(), name.end(), '\\', '/');
      return name;
    }
  }
  return text;
}

// A lookup that fails counts as not there, so whereabouts then goes on to its next place.
bool exists(platform::Disk& disk, const fs::path& path) {
  auto [there, err] = disk.Exists(path);
  return !err && there;
}

// The message's place among its port's queued messages (from 1), and how many there are.
std::pair<int64_t, int64_t> placeInQueue(platform::Disk& disk, const fs::path& portDir, const std::string& file) {
  // Counts through the batches in the order they are listed. With batches of three and two
  // messages, the first of the second batch is 4 of 5. The count goes on after the match because
  // the total is needed too; place stays 0 if the file is not among those listed.
  const fs::path wanted = mllp::FilesDir(portDir) / file;
  int64_t place = 0;
  int64_t count = 0;
  auto [batches, err] = mllp::getBatchPaths(portDir, disk);
  // A directory that cannot be listed adds nothing to the count instead of ending it.
  for (const fs::path& batch : err ? mllp::PathList{} : batches) {
    auto [msgs, msgErr] = mllp::getMsgFiles(batch, disk);
    for (const fs::path& msg : msgErr ? mllp::PathList{} : msgs) {
      ++count;
      if (msg == wanted) {
        place = count;
      }
    }
  }
  return {place, count};
}

Whereabouts whereabouts(platform::Disk& disk, const fs::path& root, const Story& story) {
  // Of the journal only a final Delivered is taken as the answer. After any other last event the
  // disk decides: a story that ends with Held is still "queued" if its file lies under the files
  // directory.
  if (!story.lines.empty() && std::holds_alternative<mllp::journal::Delivered>(story.lines.back().event)) {
    return {"delivered"};
  }
  const fs::path portDir = root / story.port;
  if (exists(disk, mllp::FilesDir(portDir) / story.file)) {
    auto [place, queued] = placeInQueue(disk, portDir, story.file);
    return {"queued", place, queued};
  }
  if (exists(disk, portDir / kHeldDirName / story.file)) {
    return {"held"};
  }
  return {"gone"};
}

// A message the journal does not know but the queue holds under the name searched for.
std::vector<Story> queuedByName(platform::Disk& disk, const fs::path& root, const std::string& text) {
  // Looks in each port, since the same batch and message name can occur under several. The stories
  // made here have no lines and no raw events, which steps and printJson must be able to take.
  const std::string name = queueName(text);
  std::vector<Story> found;
  auto [ports, err] = mllp::getPortDirs(root, disk);
  for (const fs::path& port : err ? mllp::PathList{} : ports) {
    if (exists(disk, mllp::FilesDir(port) / name) || exists(disk, port / kHeldDirName / name)) {
      found.push_back(Story{port.filename().string(), name, {}, {}});
    }
  }
  return found;
}

// "2026-12-18T09:14:03.123Z" as "2026-12-18 09:14:03".
std::string shortTime(const std::string& iso) {
  // The first 19 characters reach to the seconds, and index 10 is the "T" between date and time.
  // The size test keeps a shorter text from being written past its end.
  std::string t = iso.substr(0, 19);
  if (t.size() > 10) {
    t[10] = ' ';
  }
  return t;
}

// Stored keeps the control id in its header and the other events keep it directly. The choice must
// be made at compile time, because neither expression compiles for both kinds.
std::string controlIdOf(const Line& line) {
  return std::visit(
      [](const auto& e) {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, mllp::journal::Stored>) {
          return e.header.controlId;
        } else {
          return e.controlId;
        }
      },
      line.event);
}

// The story's steps as text; failures in a row are told once, with their count and last error.
std::vector<std::string> steps(const Story& story) {
  std::vector<std::string> told;
  // A story may begin in the middle, when its Stored line is older than the days searched, or have
  // no lines at all. It then opens with port and file, and with the control id if there is a line
  // to take it from.
  if (story.lines.empty() || !std::holds_alternative<mllp::journal::Stored>(story.lines.front().event)) {
    told.push_back(story.port + " " + story.file + " (stored before the days searched" +
                   (story.lines.empty() ? "" : ", control id " + controlIdOf(story.lines.front())) + ")");
  }
  for (size_t i = 0; i < story.lines.size(); ++i) {
    const Line& line = story.lines[i];
    const std::string at = shortTime(line.time);
    if (const auto* s = std::get_if<mllp::journal::Stored>(&line.event)) {
      told.push_back("stored " + at + " " + story.port + " from " + s->peer + " as " + story.file + " (control id " +
                     s->header.controlId + ", " + s->header.type + ", " + std::to_string(s->bytes) + " bytes)");
    } else if (std::holds_alternative<mllp::journal::Failed>(line.event)) {
      // Finds the end of the run of failures. For failures at indexes 1, 2 and 3, last becomes 3
      // and times 3; setting i to 3 lets the loop go on at 4. A delivery or a hold in between
      // starts a new run.
      size_t last = i;
      while (last + 1 < story.lines.size() && std::holds_alternative<mllp::journal::Failed>(story.lines[last + 1].event)) {
        ++last;
      }
      const auto& lastFailure = std::get<mllp::journal::Failed>(story.lines[last].event);
      const size_t times = last - i + 1;
      told.push_back("failed " + (times == 1 ? at : std::to_string(times) + " times, last " + shortTime(story.lines[last].time)) +
                     " (" + lastFailure.error + ")");
      i = last;
    } else if (const auto* d = std::get_if<mllp::journal::Delivered>(&line.event)) {
      told.push_back("delivered " + at + " (answered in " + std::to_string(d->answerMs) + " ms)");
    } else {
      told.push_back(std::string(mllp::journal::EventName(line.event)) + " " + at);
    }
  }
  return told;
}

// Delivered gives an empty text, because the story's last step has already said it; printText then
// adds nothing.
std::string whereText(const Whereabouts& w, const Story& story) {
  if (w.state == "queued") {
    return "still queued: " + std::to_string(w.place) + " of " + std::to_string(w.queued) + " in " + story.port + "'s queue";
  }
  if (w.state == "held") {
    return "held (in " + story.port + "/" + kHeldDirName + ", set aside by hold)";
  }
  if (w.state == "gone") {
    return "no longer queued, and no delivery in the journal";
  }
  return "";
}

// The entry of where at an index belongs to the story at the same index, so the two must have the
// same length and order.
void printText(const std::vector<Story>& stories, const std::vector<Whereabouts>& where, int64_t more,
               std::ostream& out) {
  out << stories.size() << (stories.size() == 1 ? " message" : " messages") << " found (times in UTC):\n";
  for (size_t i = 0; i < stories.size(); ++i) {
    std::vector<std::string> told = steps(stories[i]);
    if (std::string last = whereText(where[i], stories[i]); !last.empty()) {
      told.push_back(last);
    }
    std::string line;
    for (const std::string& step : told) {
      line += (line.empty() ? "" : ", then ") + step;
    }
    out << line << "\n";
  }
  if (more > 0) {
    out << "and " << more << " older " << (more == 1 ? "message" : "messages")
        << " not shown; narrow the search or lower --days\n";
  }
  out.flush();
}

void printJson(const std::vector<Story>& stories, const std::vector<Whereabouts>& where, int64_t more,
               std::ostream& out) {
  auto messages = std::make_shared<std::vector<ezjson::JsonMap>>();
  for (size_t i = 0; i < stories.size(); ++i) {
    ezjson::JsonMap m = ezjson::NewMap();
    (*m)["port"] = stories[i].port;
    (*m)["file"] = stories[i].file;
    (*m)["state"] = where[i].state;
    if (where[i].state == "queued") {
      (*m)["place"] = where[i].place;
      (*m)["queued"] = where[i].queued;
    }
    auto events = std::make_shared<std::vector<ezjson::JsonMap>>();
    for (const std::string& raw : stories[i].raw) {
      // Decodes the journal's own lines, so each failure stays a separate event with its fields,
      // where steps would merge a run.
      events->push_back(ezjson::DecodeStr(raw).first);
    }
    (*m)["events"] = ezjson::MapList(events);
    messages->push_back(m);
  }
  ezjson::JsonMap answer = ezjson::NewMap();
  (*answer)["found"] = static_cast<int64_t>(stories.size());
  (*answer)["more"] = more;
  (*answer)["messages"] = ezjson::MapList(messages);
  WriteJsonLine(answer, out);
}

}  // namespace

errs::Result<FindRequest> ParseFindWords(const std::vector<std::string>& words) {
  FindRequest r;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      r.json = true;
    } else if (words[i] == "--days") {
      int64_t days = 0;
      // Takes the next word as the number. If there is none, the empty text fails to parse and
      // gives the same usage error.
      const std::string n = i + 1 < words.size() ? words[++i] : "";
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), days);
      // The test of end refuses "7x", from which from_chars would read 7 without an error. The
      // message below spells out the bounds, so it must change along with kJournalDays.
      if (ec != std::errc() || end != n.data() + n.size() || days < mllp::settings::kJournalDays.lo ||
          days > mllp::settings::kJournalDays.hi) {
        return {FindRequest(), errs::Error::New("--days takes a whole number of days from 1 to 3650")};
      }
      r.days = days;
    } else if (r.text.empty() && !words[i].starts_with("--")) {
      // Only the first free word is the text; a second one falls through to the invalid option
      // error.
      r.text = words[i];
    } else {
      return {FindRequest(), errs::Error::New("invalid option " + words[i])};
    }
  }
  if (r.text.empty()) {
    return {FindRequest(), errs::Error::New("find needs the text to look for: a control id, a queue file or an address")};
  }
  return {std::move(r), errs::Error()};
}

int FindCommand(const FindEnv& env, const FindRequest& request, std::ostream& out) {
  // The --days option wins, then the setting, then the fallback. The settings are not read at all
  // when the option is given.
  int64_t days = request.days.value_or(mllp::settings::kJournalDays.fallback);
  if (!request.days) {
    if (auto [settings, err] = env.readSettings(env.root / mllp::kSettingsFileName); !err) {
      days = mllp::settings::WholeNumber(settings, mllp::settings::kJournalDays);
    }
  }
  mllp::journal::SearchOptions options;
  options.days = days;
  // Cuts the clock to the start of the day in UTC.
  options.today = std::chrono::floor<std::chrono::days>(env.now());
  options.most = kMostStories;
  // The text goes through queueName first, so a full path pasted from a file listing finds the
  // shorter name.
  auto [found, err] =
      mllp::journal::SearchJournal(*env.disk, mllp::journal::JournalDir(env.root), queueName(request.text), options);
  if (err) {
    out << "the journal cannot be read: " << err.Text() << "\n";
    out.flush();
    return kExitProblem;
  }
  if (found.stories.empty()) {
    found.stories = queuedByName(*env.disk, env.root, request.text);
  }
  std::vector<Whereabouts> where;
  for (const Story& story : found.stories) {
    where.push_back(whereabouts(*env.disk, env.root, story));
  }
  // JSON is chosen before the empty case, so a search without a match still prints an object, with
  // found 0, while the exit status reports the miss.
  if (request.json) {
    printJson(found.stories, where, found.more, out);
  } else if (found.stories.empty()) {
    out << "nothing found for " << request.text << " in the journal of the last " << days
        << (days == 1 ? " day" : " days") << " or in the queue\n";
    out.flush();
  } else {
    printText(found.stories, where, found.more, out);
  }
  return found.stories.empty() ? kExitProblem : kExitGood;
}

}  // namespace ks_hl7socket
