// The checks of the settings file: the account, the optional keys by the relay's own rules, and who
// may read it.
#include <system_error>

#include "ks6api/session.h"
#include "ks_hl7socket/commands/checks.h"
#include "mllp/store/settings.h"
#include "mllp/store/settings_keys.h"
#include "platform/probe.h"

namespace ks_hl7socket::checks {
namespace {

namespace fs = std::filesystem;

// ---- Settings file ------------------------------------------------------------------------------

errs::Result<ezjson::JsonMap> readSettings(platform::Disk& disk, const fs::path& file) {
  // The "cannot read: " prefix is a signal as well as text: CheckSettingsFile looks for it to tell
  // a file it may not open from one that holds bad JSON. A decoding error is passed on without it,
  // so a change of the wording here must be made there too.
  auto [bytes, err] = disk.ReadFile(file);
  if (err) {
    return {nullptr, errs::Error::New("cannot read: " + err.Text())};
  }
  return ezjson::DecodeStr(bytes);
}

// Account keys that still hold the value they have while no settings file exists.
std::vector<std::string> placeholders(const ezjson::JsonMap& m) {
  const ezjson::JsonMap defaults = mllp::defaultSettings();
  std::vector<std::string> found;
  for (const char* key : {"user", "pwd", "domain", "host"}) {
    auto [value, err] = ezjson::GetString(m, {key});
    // A key that is missing or not text gives an error and is not counted as a placeholder;
    // ReadAccount judges it afterwards.
    if (!err && value == ezjson::GetString(defaults, {key}).first) {
      found.emplace_back(key);
    }
  }
  return found;
}

// The keys the account check reads; every other key the relay reads is optional.
bool isAccountKey(std::string_view name) {
  using namespace mllp::settings;
  for (std::string_view key : {kUser.name, kPwd.name, kDomain.name, kHost.name, kUseTls.name, kPort.name,
                               kPrefix.name, kTwoFactorKey.name}) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

// Walks the relay's own key list, not the file's, so a key the relay does not know is not
// reported. With three optional keys set and one of them unusable, the only line is a warning
// naming that one.
void checkOptionalKeys(const ezjson::JsonMap& m, Lines& lines) {
  std::vector<std::string> unusable;
  int present = 0;
  for (const mllp::settings::KeyInfo& key : mllp::settings::AllKeys()) {
    // The second value is the lookup's error, so a key that cannot be fetched counts as not set.
    auto [value, absent] = ezjson::GetInterface(m, {std::string(key.name)});
    if (absent || isAccountKey(key.name)) {
      continue;
    }
    ++present;
    if (!mllp::settings::Usable(key, value)) {
      unusable.emplace_back(key.name);
    }
  }
  if (!unusable.empty()) {
    Add(lines, "settings options", CheckResult::kWarn,
        "not usable, the relay takes the default instead: " + Joined(unusable),
        "correct or remove them (docs/settings.md gives each one's type and bounds)");
    return;
  }
  Add(lines, "settings options", CheckResult::kOk,
      present == 0 ? "no optional keys set" : std::to_string(present) + " optional keys set, all usable");
}

// None of the three outcomes is a failure: too wide access and an unanswered question both end as
// warnings.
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

// Both early returns leave accountReady false. The map is handed on as soon as it decodes, even if
// the account keys are then refused, so code that needs the account must test accountReady and not
// the map.
SettingsFound CheckSettingsFile(const CheckEnv& env, Lines& lines) {
  SettingsFound found;
  const fs::path file = env.root / mllp::kSettingsFileName;
  std::error_code ec;
  // Only a file that is surely absent ends here. Another status problem, such as a directory that
  // may not be entered, goes on to readSettings, whose error names the cause.
  if (fs::status(file, ec).type() == fs::file_type::not_found) {
    Add(lines, "settings file", CheckResult::kFail, "no " + errs::PathText(file),
        "write it with the eight account keys user, pwd, domain, host, useTls, port, prefix and 2faKey");
    return found;
  }
  auto [m, err] = readSettings(*env.disk, file);
  if (err) {
    const bool unreadable = err.Text().starts_with("cannot read");
    Add(lines, "settings file", CheckResult::kFail, unreadable ? err.Text() : "not a JSON object: " + err.Text(),
        unreadable ? kRunAsRelay : "correct the JSON: the relay stops at start on this file");
    return found;
  }
  found.map = m;
  // Placeholders are looked for before types, because a placeholder is text and a check of types
  // alone could let it pass.
  if (std::vector<std::string> left = placeholders(m); !left.empty()) {
    Add(lines, "settings file", CheckResult::kFail, "still the placeholder: " + Joined(left),
        "write the account the server's administrator gave you");
  } else if (auto accountErr = mllp::ReadAccount(m, found.account)) {
    Add(lines, "settings file", CheckResult::kFail, "account keys: " + accountErr.Text(),
        "give the account keys their types: user, pwd, domain, host, port, prefix and 2faKey text, useTls true "
        "or false");
  } else {
    found.accountReady = true;
    // The session is made for its ApiUrl, so the line shows the address as the session itself
    // composes it.
    const auto sess =
        ks6api::NewSession(found.account.useTls, found.account.host, found.account.port, found.account.prefix);
    Add(lines, "settings file", CheckResult::kOk, "account " + found.account.user + " at " + sess->ApiUrl());
  }
  // These two run even when the account keys failed, so that one run tells every problem of a
  // readable file.
  checkOptionalKeys(m, lines);
  checkSettingsAccess(file, lines);
  return found;
}

}  // namespace ks_hl7socket::checks
