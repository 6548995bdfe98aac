/*
 * Turns journal events into JSON lines and back, and UTC days into file names and back. Going out,
 * EncodeLine picks the encode overload for the event's type, which lists the members for a
 * LineBuilder. Coming back, DecodeLine parses the JSON, reads time and kind through a LineReader
 * and lets decodeEvent fetch the rest. Reading goes by member name, but journal_search.cpp
 * compares raw text, so it also depends on the leading event member, the spelling of keys and the
 * fixed-width times.
 */
#include "mllp/journal/journal_line.h"

#include <charconv>
#include <cstdio>
#include <type_traits>

#include "cloud/ezjson/ezjson.h"

namespace mllp::journal {
namespace {

using std::chrono::sys_days;

constexpr std::string_view kFilePrefix = "journal-";
constexpr std::string_view kFileSuffix = ".jsonl";

// Zero padding makes dates sort as text in day order, which SearchJournal needs when it compares
// file names.
std::string dateText(sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Builds one line with its members in a fixed order.
class LineBuilder {
 public:
  // The event member must stay first: the search recognises a story's beginning by the prefix
  // {"event":"stored". It also lets key_ put a comma before every later member.
  LineBuilder(const char* event, Time at) {
    out_ = "{\"event\":\"";
    out_ += event;
    out_ += '"';
    Text("time", TimeText(at));
  }
  // Only the value is escaped; key_ writes the key as it is, so keys must be plain literals.
  LineBuilder& Text(const char* key, std::string_view value) {
    key_(key);
    ezjson::AppendQuoted(out_, value);
    return *this;
  }
  LineBuilder& Number(const char* key, int64_t value) {
    key_(key);
    out_ += std::to_string(value);
    return *this;
  }
  std::string Done() {
    out_ += "}\n";
    // A member is not moved by a bare return, hence the std::move; the builder is spent
    // afterwards.
    return std::move(out_);
  }

 private:
  void key_(const char* key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

std::string encode(Time at, const Stored& e) {
  return LineBuilder("stored", at)
      .Text("port", e.port)
      .Text("file", e.file)
      .Text("peer", e.peer)
      .Number("bytes", e.bytes)
      .Text("controlId", e.header.controlId)
      .Text("type", e.header.type)
      .Text("sendingApp", e.header.sendingApp)
      .Text("sendingFacility", e.header.sendingFacility)
      .Text("receivingApp", e.header.receivingApp)
      .Text("receivingFacility", e.header.receivingFacility)
      .Done();
}
std::string encode(Time at, const Delivered& e) {
  return LineBuilder("delivered", at)
      .Text("port", e.port)
      .Text("file", e.file)
      .Text("controlId", e.controlId)
      .Number("answerMs", e.answerMs)
      .Done();
}
std::string encode(Time at, const Failed& e) {
  return LineBuilder("failed", at)
      .Text("port", e.port)
      .Text("file", e.file)
      .Text("controlId", e.controlId)
      .Text("error", e.error)
      .Number("attempt", e.attempt)
      .Done();
}
// The constraint keeps this to the two types with just these members. A new event type without its
// own overload then fails to compile instead of losing members silently.
template <class E>
  requires std::is_same_v<E, Held> || std::is_same_v<E, Released>
std::string encode(Time at, const E& e) {
  return LineBuilder(EventName(Event(e)), at).Text("port", e.port).Text("file", e.file).Text("controlId", e.controlId).Done();
}

// Reads the members of one decoded line; the first missing or mistyped member is the error.
class LineReader {
 public:
  explicit LineReader(ezjson::JsonMap m) : m_(std::move(m)) {}
  std::string Text(const char* key) {
    auto [value, err] = ezjson::GetString(m_, {key});
    note(err);
    return value;
  }
  int64_t Number(const char* key) {
    auto [value, err] = ezjson::GetInt(m_, {key});
    note(err);
    return value;
  }
  const errs::Error& Err() const { return err_; }

 private:
  // Keeps the first error only, so callers can read all members in a row and check Err() once at
  // the end.
  void note(const errs::Error& err) {
    if (err && !err_) {
      err_ = err;
    }
  }
  ezjson::JsonMap m_;
  errs::Error err_;
};

// Success here means only that the name is known. Missing members leave their error in `r`, which
// the caller must check before using the event.
errs::Result<Event> decodeEvent(const std::string& name, LineReader& r) {
  if (name == "stored") {
    // Braces evaluate their items from left to right, so the error reported is that of the first
    // bad member in this order.
    Stored e{r.Text("port"), r.Text("peer"), r.Text("file"), r.Number("bytes"), {}};
    e.header = {r.Text("controlId"),    r.Text("type"),         r.Text("sendingApp"),
                r.Text("sendingFacility"), r.Text("receivingApp"), r.Text("receivingFacility")};
    return {std::move(e), errs::Error()};
  }
  if (name == "delivered") {
    return {Delivered{r.Text("port"), r.Text("file"), r.Text("controlId"), r.Number("answerMs")}, errs::Error()};
  }
  if (name == "failed") {
    return {Failed{r.Text("port"), r.Text("file"), r.Text("controlId"), r.Text("error"), r.Number("attempt")},
            errs::Error()};
  }
  if (name == "held") {
    return {Held{r.Text("port"), r.Text("file"), r.Text("controlId")}, errs::Error()};
  }
  if (name == "released") {
    return {Released{r.Text("port"), r.Text("file"), r.Text("controlId")}, errs::Error()};
  }
  return {Event(), errs::Error::New("unknown journal event \"" + name + "\"")};
}

}  // namespace

std::string TimeText(Time at) {
  // Floor, unlike a cast, also rounds times before 1970 down, so the clock part below is never
  // negative.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const sys_days day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::hh_mm_ss clock(ms - day);
  char text[32];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", dateText(day).c_str(), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text;
}

const char* EventName(const Event& event) {
  // The order must be that of Event's alternatives, as index() selects the name; the assertion
  // catches a differing count, not a swap.
  static constexpr const char* kNames[] = {"stored", "delivered", "failed", "held", "released"};
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[event.index()];
}

std::string EncodeLine(Time at, const Event& event) {
  return std::visit([at](const auto& e) { return encode(at, e); }, event);
}

errs::Result<Line> DecodeLine(std::string_view line) {
  auto [m, err] = ezjson::DecodeStr(line);
  if (err) {
    return {Line(), err};
  }
  LineReader r(m);
  Line decoded;
  decoded.time = r.Text("time");
  const std::string name = r.Text("event");
  // Checked before the name is used, so that a line without an event member reports that and not
  // an unknown event with an empty name.
  if (r.Err()) {
    return {Line(), r.Err()};
  }
  auto [event, eventErr] = decodeEvent(name, r);
  if (eventErr || r.Err()) {
    return {Line(), eventErr ? eventErr : r.Err()};
  }
  decoded.event = std::move(event);
  return {std::move(decoded), errs::Error()};
}

// Floors to the UTC day as TimeText does, so a line's date and its file's date agree when both
// come from the same `at`.
std::string DayFileName(Time at) {
  return std::string(kFilePrefix) + dateText(std::chrono::floor<std::chrono::days>(at)) + std::string(kFileSuffix);
}

std::optional<sys_days> DayOfFileName(std::string_view name) {
  if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) {
    return std::nullopt;
  }
  // The prefix ends in '-', which the suffix does not contain, so the two cannot overlap and the
  // length cannot wrap. "journal-2026-12-18.jsonl" leaves 24 - 8 - 6 = 10 characters.
  const std::string_view date = name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  int parts[3] = {0, 0, 0};
  const size_t widths[3] = {4, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= date.size() || date[at] != '-') {
        return std::nullopt;
      }
      ++at;
    }
    const char* begin = date.data() + at;
    auto [end, ec] = std::from_chars(begin, date.data() + date.size(), parts[i]);
    // from_chars takes as many digits as it finds, so the width check is what refuses "2026-1-18":
    // its month is one character long, not two.
    if (ec != std::errc() || static_cast<size_t>(end - begin) != widths[i]) {
      return std::nullopt;
    }
    at += widths[i];
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The first test refuses leftovers, as in "2026-12-18x" where `at` ends at 10 of 11; ok()
  // refuses days the calendar lacks, such as 2026-02-29.
  if (at != date.size() || !ymd.ok()) {
    return std::nullopt;
  }
  return sys_days(ymd);
}

}  // namespace mllp::journal
