/*
 * Runs the set-up checks in a fixed order, gathers their findings in one list, and renders that
 * list as text or JSON with an exit status. RunChecks hands the same `lines` to each check, which
 * appends to it; what the settings check returns feeds the relay root, server and queue checks, so
 * it has to run first. CheckCommand prints the list and takes the exit status from that same list,
 * so the two agree. The helpers in `checks` at the end build the lines and texts for the check
 * functions.
 */
#include "ks_hl7socket/commands/check_command.h"

#include <algorithm>
#include <array>

#include "ks_hl7socket/commands/checks.h"
#include "ks_hl7socket/commands/command_output.h"

namespace ks_hl7socket {
namespace {

// PrintChecksJson walks this array to write the summary: a new CheckResult value left out here
// would have no count there.
constexpr std::array<CheckResult, 4> kResults = {CheckResult::kOk, CheckResult::kWarn, CheckResult::kFail,
                                                 CheckResult::kSkipped};

const char* resultName(CheckResult result) {
  switch (result) {
    case CheckResult::kOk:
      return "ok";
    case CheckResult::kWarn:
      return "warn";
    case CheckResult::kFail:
      return "fail";
    case CheckResult::kSkipped:
      return "skipped";
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn when
  // a new result has no name.
  return "";
}

// The same width for every mark, so the findings line up.
const char* mark(CheckResult result) {
  switch (result) {
    case CheckResult::kOk:
      return "[ ok ]";
    case CheckResult::kWarn:
      return "[warn]";
    case CheckResult::kFail:
      return "[FAIL]";
    case CheckResult::kSkipped:
      return "[skip]";
  }
  return "";
}

int64_t countOf(const std::vector<CheckLine>& lines, CheckResult result) {
  return std::count_if(lines.begin(), lines.end(), [result](const CheckLine& l) { return l.result == result; });
}

}  // namespace

CheckEnv RealCheckEnv(const std::filesystem::path& root, platform::Disk& disk) {
  CheckEnv env;
  // Works on the path's text alone, so a root that does not exist yet is no error here: a/../b
  // becomes b.
  env.root = root.lexically_normal();
  // Borrowed, not owned: the disk must outlive the CheckEnv and its copies.
  env.disk = &disk;
  return env;
}

std::vector<CheckLine> RunChecks(const CheckEnv& env) {
  checks::Lines lines;
  const checks::SettingsFound settings = checks::CheckSettingsFile(env, lines);
  checks::CheckRelayRoot(env, settings, lines);
  checks::CheckPorts(env, lines);
  checks::CheckServer(env, settings, lines);
  checks::CheckQueue(env, settings, lines);
  return lines;
}

void PrintChecks(const std::vector<CheckLine>& lines, std::ostream& out) {
  for (const CheckLine& line : lines) {
    out << mark(line.result) << " " << line.name << ": " << line.text;
    if (!line.advice.empty()) {
      out << " -> " << line.advice;
    }
    out << "\n";
  }
  out << "check: " << countOf(lines, CheckResult::kOk) << " ok, " << countOf(lines, CheckResult::kWarn) << " warnings, "
      << countOf(lines, CheckResult::kFail) << " failed, " << countOf(lines, CheckResult::kSkipped) << " skipped\n";
  out.flush();
}

void PrintChecksJson(const std::vector<CheckLine>& lines, std::ostream& out) {
  auto list = std::make_shared<std::vector<ezjson::JsonMap>>();
  for (const CheckLine& line : lines) {
    ezjson::JsonMap item = ezjson::NewMap();
    (*item)["name"] = line.name;
    (*item)["result"] = resultName(line.result);
    (*item)["text"] = line.text;
    (*item)["advice"] = line.advice;
    list->push_back(item);
  }
  ezjson::JsonMap summary = ezjson::NewMap();
  // A result that did not occur is written with a count of 0, so a reader finds all four keys.
  for (CheckResult result : kResults) {
    (*summary)[resultName(result)] = countOf(lines, result);
  }
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["checks"] = ezjson::MapList(list);
  (*m)["summary"] = summary;
  WriteJsonLine(m, out);
}

int CheckExitCode(const std::vector<CheckLine>& lines) {
  // Skipped lines do not count against the set-up: a clock that could not be compared still leaves
  // kExitGood.
  return countOf(lines, CheckResult::kFail) > 0 ? kExitProblem : kExitGood;
}

int CheckCommand(const CheckEnv& env, bool json, std::ostream& out) {
  const std::vector<CheckLine> lines = RunChecks(env);
  if (json) {
    PrintChecksJson(lines, out);
  } else {
    PrintChecks(lines, out);
  }
  return CheckExitCode(lines);
}

namespace checks {

void Add(Lines& lines, std::string name, CheckResult result, std::string text, std::string advice) {
  // The braces fill CheckLine by position, so this order must follow the order of its fields.
  lines.push_back({std::move(name), result, std::move(text), std::move(advice)});
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    // The separator depends on what is already in the text: "a" and "b" give "a, b", and an empty
    // list gives "".
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

}  // namespace checks
}  // namespace ks_hl7socket
