// The check command: tells an installer, before the first message arrives, whether this site's
// set-up will work. Each check is one line (a mark, what was checked, the finding, and for a
// failure or warning what to do); the checks run in a fixed order, those that depend on a failed
// one are skipped. It only looks: it never writes the settings file, never touches the queue,
// never changes the password nor enrols a second factor, and never prints a secret or a message.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ks_hl7socket/commands/status_command.h"
#include "mllp/status/status_file.h"
#include "platform/disk.h"
#include "platform/http.h"

namespace ks_hl7socket {

enum class CheckResult { kOk, kWarn, kFail, kSkipped };

struct CheckLine {
  std::string name;
  CheckResult result = CheckResult::kOk;
  std::string text;
  std::string advice;  // what to do; for failures and warnings
};

// What the checks look at; RealCheckEnv is this machine's relay.
struct CheckEnv {
  std::filesystem::path root;  // the relay root
  platform::HttpOptions http;  // tests: a test CA to trust, a shorter limit
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<Liveness(const std::optional<mllp::RelayState>&)> liveness = RealLiveness;
  platform::Disk* disk = nullptr;  // required: the disk the queue is read and the root probed through
};

CheckEnv RealCheckEnv(const std::filesystem::path& root, platform::Disk& disk);

std::vector<CheckLine> RunChecks(const CheckEnv& env);

void PrintChecks(const std::vector<CheckLine>& lines, std::ostream& out);
// {"checks": [{"name", "result": "ok"|"warn"|"fail"|"skipped", "text", "advice"}], "summary": {...}}
void PrintChecksJson(const std::vector<CheckLine>& lines, std::ostream& out);

// kExitProblem when a check failed (warnings alone pass), else kExitGood.
int CheckExitCode(const std::vector<CheckLine>& lines);

// The whole command: runs the checks, prints them, answers the exit status.
int CheckCommand(const CheckEnv& env, bool json, std::ostream& out);

}  // namespace ks_hl7socket
