// The checks of the settings file: the account, the optional keys by the relay's own rules, and who
// may read it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "ks6api/session.h"
#include "ks_hl7socket/commands/checks.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/settings_access.h"
#include "mllp/outgoing/upload_window.h"
#include "mllp/outgoing/rotation.h"
#include "mllp/store/settings.h"
#include "mllp/status/status_file.h"
#include "platform/probe.h"

namespace ks_hl7socket::checks {
namespace {

namespace fs = std::filesystem;

constexpr char kSettingsFile[] = "conninfo.json";

// ---- Settings file ------------------------------------------------------------------------------

errs::Result<ezjson::JsonMap> readSettings(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {nullptr, errs::Error::New("cannot read " + errs::PathText(file) + ": " + std::strerror(errno))};
  }
  return ezjson::Decode(in);
}

// Account keys that still hold the value they have while no settings file exists.
std::vector<std::string> placeholders(const ezjson::JsonMap& m) {
  const ezjson::JsonMap defaults = mllp::defaultSettings();
  std::vector<std::string> found;
  for (const char* key : {"user", "pwd", "domain", "host"}) {
    auto [value, err] = ezjson::GetString(m, {key});
    if (!err && value == ezjson::GetString(defaults, {key}).first) {
      found.emplace_back(key);
    }
  }
  return found;
}

// A value as the operator wrote it, for comparing with the relay's reading of it.
std::string valueText(const ezjson::Value& v) {
  if (const auto* n = v.As<ezjson::Number>()) {
    return n->text;
  }
  if (const auto* b = v.As<bool>()) {
    return *b ? "true" : "false";
  }
  if (const auto* s = v.As<std::string>()) {
    return *s;
  }
  return "";
}

using Reading = std::function<std::string(const ezjson::JsonMap&)>;

// Whether the relay's own reading of the key takes the value: the reading differs from the one
// without the key, or the value is the default written out.
bool takenAsGiven(const std::string& key, const ezjson::Value& value, const Reading& reading) {
  ezjson::JsonMap alone = ezjson::NewMap();
  (*alone)[key] = value;
  const std::string without = reading(ezjson::NewMap());
  return reading(alone) != without || valueText(value) == without;
}

bool isBool(const ezjson::Value& v) { return !ezjson::IfaceToBool(v).second; }

bool isByteList(const std::string& key, const ezjson::Value& v) {
  ezjson::JsonMap alone = ezjson::NewMap();
  (*alone)[key] = v;
  return !ezjson::GetArrayOfInts(alone, {key}).second;
}

struct OptionalKey {
  const char* key;
  std::function<bool(const std::string& key, const ezjson::Value&)> usable;
};

Reading readingOf(std::function<int64_t(const ezjson::JsonMap&)> number) {
  return [number](const ezjson::JsonMap& m) { return std::to_string(number(m)); };
}

std::function<bool(const std::string&, const ezjson::Value&)> byReading(Reading reading) {
  return [reading](const std::string& key, const ezjson::Value& v) { return takenAsGiven(key, v, reading); };
}

// Every optional key the relay reads, with the rule the relay itself applies to it.
const std::vector<OptionalKey>& optionalKeys() {
  using std::chrono::duration_cast;
  static const std::vector<OptionalKey> keys = {
      {"passwordSuffix", [](const std::string&, const ezjson::Value& v) { return mllp::passwordSuffixUsable(v); }},
      {"mllpStartBytes", isByteList},
      {"mllpEndBytes", isByteList},
      {"mllpReplyBytes", isByteList},
      {"skipAck", [](const std::string&, const ezjson::Value& v) { return isBool(v); }},
      {"logAck", [](const std::string&, const ezjson::Value& v) { return isBool(v); }},
      {"uploadWindow", [](const std::string&, const ezjson::Value& v) { return mllp::uploadWindowOf(v).has_value(); }},
      {"alertPeriodMinutes",
       byReading(readingOf([](const ezjson::JsonMap& m) { return mllp::alertPeriodOf(m).count(); }))},
      {"maxConnections", byReading(readingOf([](const ezjson::JsonMap& m) {
         return static_cast<int64_t>(mllp::limitsFrom(m).maxConnections);
       }))},
      {"messageDeadlineSeconds", byReading(readingOf([](const ezjson::JsonMap& m) {
         return static_cast<int64_t>(duration_cast<std::chrono::seconds>(mllp::limitsFrom(m).messageDeadline).count());
       }))},
      {"maxMessageBytes", byReading(readingOf([](const ezjson::JsonMap& m) {
         return static_cast<int64_t>(mllp::limitsFrom(m).maxMessageBytes);
       }))},
      {"flushEachFile",
       byReading([](const ezjson::JsonMap& m) { return mllp::flushEachFileSet(m) ? "true" : "false"; })},
  };
  return keys;
}

void checkOptionalKeys(const ezjson::JsonMap& m, Lines& lines) {
  std::vector<std::string> unusable;
  int present = 0;
  for (const OptionalKey& k : optionalKeys()) {
    auto [value, absent] = ezjson::GetInterface(m, {k.key});
    if (absent) {
      continue;
    }
    ++present;
    if (!k.usable(k.key, value)) {
      unusable.emplace_back(k.key);
    }
  }
  if (!unusable.empty()) {
    Add(lines, "settings options", CheckResult::kWarn,
        "not usable, the relay takes the default instead: " + Joined(unusable),
        "correct or remove them (the README's Settings table gives each one's type and range)");
    return;
  }
  Add(lines, "settings options", CheckResult::kOk,
      present == 0 ? "no optional keys set" : std::to_string(present) + " optional keys set, all usable");
}

void checkSettingsAccess(const fs::path& file, Lines& lines) {
  auto [readable, err] = platform::ReadableByOthers(file);
  if (err) {
    Add(lines, "settings access", CheckResult::kWarn, "cannot tell who may read it: " + err.Text(), kRunAsRelay);
  } else if (readable) {
    Add(lines, "settings access", CheckResult::kWarn, "other accounts may read it, and it holds the password",
        "Linux: chmod 600 and chown ks_hl7socket: the file; Windows: give it to SYSTEM and Administrators only");
  } else {
    Add(lines, "settings access", CheckResult::kOk, "readable by the owner only");
  }
}

}  // namespace

SettingsFound CheckSettingsFile(const CheckEnv& env, Lines& lines) {
  SettingsFound found;
  const fs::path file = env.root / kSettingsFile;
  std::error_code ec;
  if (fs::status(file, ec).type() == fs::file_type::not_found) {
    Add(lines, "settings file", CheckResult::kFail, "no " + errs::PathText(file),
        "write it with the eight account keys user, pwd, domain, host, useTls, port, prefix and 2faKey");
    return found;
  }
  auto [m, err] = readSettings(file);
  if (err) {
    const bool unreadable = err.Text().starts_with("cannot read");
    Add(lines, "settings file", CheckResult::kFail, unreadable ? err.Text() : "not a JSON object: " + err.Text(),
        unreadable ? kRunAsRelay : "correct the JSON: the relay stops at start on this file");
    return found;
  }
  found.map = m;
  if (std::vector<std::string> left = placeholders(m); !left.empty()) {
    Add(lines, "settings file", CheckResult::kFail, "still the placeholder: " + Joined(left),
        "write the account the server's administrator gave you");
  } else if (auto accountErr = mllp::ReadAccount(m, found.account)) {
    Add(lines, "settings file", CheckResult::kFail, "account keys: " + accountErr.Text(),
        "give the account keys their types: user, pwd, domain, host, port, prefix and 2faKey text, useTls true "
        "or false");
  } else {
    found.accountReady = true;
    const auto sess =
        ks6api::NewSession(found.account.useTls, found.account.host, found.account.port, found.account.prefix);
    Add(lines, "settings file", CheckResult::kOk, "account " + found.account.user + " at " + sess->ApiUrl());
  }
  checkOptionalKeys(m, lines);
  checkSettingsAccess(file, lines);
  return found;
}

}  // namespace ks_hl7socket::checks
