// The check command's areas, in the order they run (check_local.cpp, check_server.cpp). Each adds
// its lines; what a later area needs from an earlier one is handed on explicitly.
#pragma once

#include <string>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "ks_hl7socket/commands/check_command.h"
#include "mllp/outgoing/login.h"

namespace ks_hl7socket::checks {

using Lines = std::vector<CheckLine>;

void Add(Lines& lines, std::string name, CheckResult result, std::string text, std::string advice = "");

// "a, b, c"
std::string Joined(const std::vector<std::string>& items);

// The advice when the check lacks a right the relay's account has.
inline constexpr char kRunAsRelay[] =
    "run the check as the relay's account: on Windows from an administrator's prompt (the service runs as "
    "SYSTEM), on Linux as root or as ks_hl7socket";

struct SettingsFound {
  ezjson::JsonMap map;  // nullptr when the file could not be read as a JSON object
  mllp::AccountSettings account;
  bool accountReady = false;  // every account key present, typed, and no placeholder
};

SettingsFound CheckSettingsFile(const CheckEnv& env, Lines& lines);
void CheckRelayRoot(const CheckEnv& env, const SettingsFound& settings, Lines& lines);
void CheckPorts(const CheckEnv& env, Lines& lines);
// The server, its clock and the login.
void CheckServer(const CheckEnv& env, const SettingsFound& settings, Lines& lines);
void CheckQueue(const CheckEnv& env, const SettingsFound& settings, Lines& lines);

}  // namespace ks_hl7socket::checks
