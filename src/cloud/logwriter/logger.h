// The process-wide text logger. Each call writes one whole line: the local date and time as
// "2024/05/01 13:45:07", a blank, then the items separated by single blanks, then a line feed.
// Until an output is set, lines go to the standard error stream.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace logger {

// A byte sink for log lines. Each line arrives as one Write, under the logger's lock.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  // Returns once every line written so far is in its final place (the log file).
  virtual void Flush() {}
};

// Sends every later line to `out`; nullptr sends them to the standard error stream again.
void SetOutput(std::shared_ptr<Output> out);

// Flushes the current output for a process about to end, waiting at most `limit`; false when the
// output did not finish in time (a hung disk must not keep a failing process alive).
bool Flush(std::chrono::milliseconds limit);

// Writes one line made of `text` (already joined).
void Line(std::string_view text);

// Writes one line of the items, each in its natural text form, separated by single blanks.
template <class... Items>
void Log(const Items&... items) {
  std::ostringstream os;
  os << std::boolalpha;  // a flag reads true or false, as in the design's log lines
  bool first = true;
  ((os << (first ? "" : " ") << items, first = false), ...);
  Line(os.str());
}

// "2024/05/01 13:45:07" for a moment in local time.
std::string Timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace logger
