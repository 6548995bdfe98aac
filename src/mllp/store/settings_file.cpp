/*
 * Decides what a save may do to the settings file: whether a file is there, whether it has
 * changed, which maps are refused and what a merge yields. Maps and values are compared by their
 * encoded JSON, so equal means the same text. Nothing here writes or keeps state.
 */
#include "mllp/store/settings_file.h"

#include <string>
#include <system_error>

#include "mllp/store/settings_keys.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// Keys no caller removes; a map lacking one the settings hold is refused rather than saved.
constexpr std::string_view kAccountKeys[] = {settings::kUser.name, settings::kHost.name, settings::kTwoFactorKey.name};

// A key set to null counts as not held, since GetInterface reports it absent; a map with a null
// "user" is refused like one without it.
bool holds(const ezjson::JsonMap& m, std::string_view key) {
  return !ezjson::GetInterface(m, {std::string(key)}).second;
}

std::string encoded(const ezjson::Value& value) {
  ezjson::JsonMap holder = ezjson::NewMap();
  (*holder)["v"] = value;
  return ezjson::Byteify(holder, false).first;
}

}  // namespace

bool settingsFileExists(const fs::path& file) {
  std::error_code ec;
  fs::file_type type = fs::status(file, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::directory;
}

errs::Error dropsAccountKey(const ezjson::JsonMap& held, const ezjson::JsonMap& next) {
  for (std::string_view key : kAccountKeys) {
    if (holds(held, key) && !holds(next, key)) {
      return errs::Error::New("settings not saved: the new map has no \"" + std::string(key) + "\"");
    }
  }
  return errs::Error();
}

std::optional<FileStamp> stampOf(const fs::path& file) {
  std::error_code ec;
  FileStamp stamp{fs::last_write_time(file, ec), 0};
  // A successful file_size clears ec, so calling it after a failed time read could hide that
  // failure.
  if (!ec) {
    stamp.size = fs::file_size(file, ec);
  }
  return ec ? std::nullopt : std::optional<FileStamp>(stamp);
}

bool sameMap(const ezjson::JsonMap& a, const ezjson::JsonMap& b) {
  return ezjson::Byteify(a, false).first == ezjson::Byteify(b, false).first;
}

// The edits land in the map `now` points to. With before {"pwd":"p1","note":"x"}, after
// {"pwd":"p2"} and now {"pwd":"p1","note":"x","host":"h"}, the result is {"pwd":"p2","host":"h"}:
// "host" is in neither map, so it stays.
ezjson::JsonMap withChanges(ezjson::JsonMap now, const ezjson::JsonMap& before, const ezjson::JsonMap& after) {
  for (const auto& [key, value] : *after) {
    auto was = before->find(key);
    if (was == before->end() || encoded(was->second) != encoded(value)) {
      (*now)[key] = value;
    }
  }
  for (const auto& [key, value] : *before) {
    if (!after->contains(key)) {
      now->erase(key);
    }
  }
  return now;
}

errs::Result<ezjson::JsonMap> readSettingsFile(platform::Disk& disk, const fs::path& file) {
  auto [bytes, err] = disk.ReadFile(file);
  if (err) {
    return {nullptr, err};
  }
  return ezjson::DecodeStr(bytes);
}

ezjson::JsonMap defaultSettings() { return settings::NewFileSettings(); }

errs::Result<ezjson::JsonMap> ReadSettingsOnce(platform::Disk& disk, const fs::path& file) {
  if (!settingsFileExists(file)) {
    return {defaultSettings(), errs::Error()};
  }
  return readSettingsFile(disk, file);
}

}  // namespace mllp
