// The settings file's rules, apart from the store's task that applies them: what a relay holds
// while there is no file, how the store tells that someone else wrote the file, how a save is
// merged with the file as it is now, and which saves are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "platform/disk.h"

namespace mllp {

// The settings file, in the relay root.
inline constexpr char kSettingsFileName[] = "conninfo.json";

// When and how large a file was last written: what tells the store that someone else wrote it.
struct FileStamp {
  std::filesystem::file_time_type written;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The settings used while no settings file exists.
ezjson::JsonMap defaultSettings();

// The settings file read once, without a store and without making any directory: for a command
// that only looks. The defaults when there is no file; an error when it cannot be read or decoded.
errs::Result<ezjson::JsonMap> ReadSettingsOnce(platform::Disk& disk, const std::filesystem::path& file);

// Absent only when the file system says plainly that nothing (or a directory) is there. A path that
// cannot be inspected counts as present, so the defaults are never saved over an operator's file.
bool settingsFileExists(const std::filesystem::path& file);

// The stamp of `file`; none when it cannot be read (or is not there).
std::optional<FileStamp> stampOf(const std::filesystem::path& file);

// The file's settings; the failure of a read that passes by itself is marked as such
// (platform::IsPassingFailure).
errs::Result<ezjson::JsonMap> readSettingsFile(platform::Disk& disk, const std::filesystem::path& file);

// The account guard: an error when `next` lacks a key no caller removes ("user", "host",
// "2faKey") while `held` has it; such a map was not made from the settings.
errs::Error dropsAccountKey(const ezjson::JsonMap& held, const ezjson::JsonMap& next);

bool sameMap(const ezjson::JsonMap& a, const ezjson::JsonMap& b);

// `now` with what turned `before` into `after`: keys changed or added, and keys removed.
ezjson::JsonMap withChanges(ezjson::JsonMap now, const ezjson::JsonMap& before, const ezjson::JsonMap& after);

}  // namespace mllp
