// The journal's format on disk, written and read in this one place: one JSON object per line,
//   {"event":"stored","time":"2026-12-18T09:14:03.123Z","port":"port2575","file":"batch…/msg…",…}
// in daily files named after their UTC date, "journal-2026-12-18.jsonl".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "mllp/journal/journal.h"

namespace mllp::journal {

using Time = std::chrono::system_clock::time_point;

// One line read back: the event and its time as written.
struct Line {
  std::string time;  // UTC, ISO 8601 with milliseconds: "2026-12-18T09:14:03.123Z"
  Event event;
};

// "2026-12-18T09:14:03.123Z".
std::string TimeText(Time at);

// The event's line, with its line feed. Every text is escaped: control ids and error texts come
// from outside.
std::string EncodeLine(Time at, const Event& event);
// A line as EncodeLine wrote it (with or without its line feed); an error for anything else.
errs::Result<Line> DecodeLine(std::string_view line);

// The name of the file holding the lines of the UTC day of `at`.
std::string DayFileName(Time at);
// The UTC day a journal file's name stands for; nothing for any other name.
std::optional<std::chrono::sys_days> DayOfFileName(std::string_view name);

// The event's kind as its line names it: "stored", "delivered", "failed", "held", "released".
const char* EventName(const Event& event);

}  // namespace mllp::journal
