#include "mllp/store/settings.h"

#include <algorithm>
#include <exception>
#include <future>
#include <string>
#include <system_error>

#include "cloud/logwriter/logger.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/relay_root.h"
#include "mllp/store/settings_file.h"
#include "cloud/errs/errors.h"

namespace mllp {

namespace fs = std::filesystem;

std::unique_ptr<Settings> NewSettings(platform::Disk& disk, fs::path file, SettingsOptions options) {
  return std::unique_ptr<Settings>(new Settings(disk, std::move(file), std::move(options)));
}

Settings::Settings(platform::Disk& disk, fs::path file, SettingsOptions options)
    : disk_(disk),
      file_(std::move(file)),
      options_(std::move(options)),
      thread_([this] { spin(); }) {}

Settings::~Settings() {
  send(stopReq{});
  thread_.join();
}

ezjson::JsonMap Settings::GetMap() {
  std::promise<ezjson::JsonMap> answer;
  std::future<ezjson::JsonMap> got = answer.get_future();
  AsyncGetMap([&answer](ezjson::JsonMap m) { answer.set_value(std::move(m)); });
  return got.get();
}

errs::Error Settings::SetMap(const ezjson::JsonMap& m) {
  std::promise<errs::Error> answer;
  std::future<errs::Error> got = answer.get_future();
  AsyncSetMap(m, [&answer](errs::Error err) { answer.set_value(std::move(err)); });
  return got.get();
}

void Settings::AsyncGetMap(std::function<void(ezjson::JsonMap)> done) { send(getReq{std::move(done)}); }

void Settings::AsyncSetMap(const ezjson::JsonMap& m, std::function<void(errs::Error)> done) {
  // The sender may go on changing its map after the call, so the store takes a copy at once.
  auto [copy, err] = ezjson::Cycle(m);
  send(saveReq{err ? nullptr : copy, m, std::move(err), std::move(done)});
}

void Settings::send(Request req) { mailbox_.Post(std::move(req)); }

void Settings::spin() {
  loadSettings();
  for (;;) {
    Request req = *mailbox_.Take();
    if (std::holds_alternative<stopReq>(req)) {
      return;
    }
    std::visit([this](auto& r) { serve(r); }, req);
  }
}

void Settings::serve(getReq& req) {
  try {
    if (options_.now() - t_ > options_.reloadAfter) {
      loadSettings();
    }
  } catch (const std::exception& e) {
    // loadSettings replaces s_ only once a whole map is read, so s_ is still the last good one.
    logger::Log("lkjgne", "Recovered", e.what());
  }
  // s_ only ever holds decoded maps, which always encode, so the copy cannot fail.
  ezjson::JsonMap copy = ezjson::Cycle(s_).first;
  remember(copy, s_);
  req.rChan(std::move(copy));
}

void Settings::serve(saveReq& req) {
  if (req.refused) {
    req.rChan(req.refused);
    return;
  }
  const ezjson::JsonMap held = s_;
  if (errs::Error err = takeOutsideEdit()) {
    logger::Log("stgrdf", "Settings not saved: the settings file was changed and cannot be read again:",
                err.Text());
    req.rChan(std::move(err));
    return;
  }
  // s_ is never changed in place, so a base that is s_ itself means nothing changed since the read.
  const ezjson::JsonMap base = baseOf(req.origin, held);
  const ezjson::JsonMap next =
      base == s_ ? req.newMap : withChanges(ezjson::Cycle(s_).first, base, req.newMap);
  // While no file exists the defaults are only placeholders; nothing on the disk can be lost.
  if (errs::Error refused = onDisk_ ? dropsAccountKey(s_, next) : errs::Error()) {
    logger::Log("lkjgne", refused.Text());
    req.rChan(std::move(refused));
    return;
  }
  // A map the file already holds is not written again: connections that each add the same missing
  // key would otherwise rewrite the file once each.
  if (onDisk_ && !unsaved_ && stamp_ && stampOf(file_) == stamp_ && sameMap(s_, next)) {
    remember(req.origin, req.newMap);
    req.rChan(errs::Error());
    return;
  }
  errs::Error err;
  try {
    s_ = next;
    unsaved_ = true;
    err = saveSettings();
    if (!err) {
      unsaved_ = false;
      onDisk_ = true;
      stamp_ = stampOf(file_);
      // A caller that changes its map again and saves it once more applies only the new changes.
      remember(req.origin, req.newMap);
    }
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "Recovered", e.what());
    err = errs::Error::New(std::string("exception while saving settings: ") + e.what());
  }
  req.rChan(std::move(err));
}

errs::Error Settings::takeOutsideEdit() {
  const std::optional<FileStamp> stamp = stampOf(file_);
  // Unchanged, or gone: then the save writes the file anew, as it always did.
  if (stamp == stamp_ || !stamp) {
    return errs::Error();
  }
  auto [now, err] = readSettingsFile(disk_, file_);
  if (err) {
    return err;
  }
  s_ = now;
  onDisk_ = true;
  unsaved_ = false;
  stamp_ = stampOf(file_);
  logger::Log("stgedt", "The settings file was changed since it was read: the save keeps those changes");
  return errs::Error();
}

void Settings::remember(const ezjson::JsonMap& copy, ezjson::JsonMap base) {
  if (bases_.size() >= pruneBasesAt_) {
    std::erase_if(bases_, [](const auto& entry) { return entry.first.expired(); });
    pruneBasesAt_ = std::max<size_t>(64, 2 * bases_.size());
  }
  bases_.insert_or_assign(std::weak_ptr<ezjson::MapData>(copy), std::move(base));
}

ezjson::JsonMap Settings::baseOf(const ezjson::JsonMap& origin, const ezjson::JsonMap& fallback) const {
  auto it = bases_.find(origin);
  return it != bases_.end() ? it->second : fallback;
}

void Settings::loadSettings() {
  // A failure shows in the open below, or leaves the defaults.
  (void)ensureDir(file_.parent_path(), disk_);
  if (!settingsFileExists(file_)) {
    s_ = defaultSettings();
    onDisk_ = false;
    unsaved_ = false;
    stamp_.reset();
    t_ = options_.now();
    loaded_ = true;
    reloadFailing_ = false;
    return;
  }
  auto [m, err] = readSettingsFile(disk_, file_);
  // A passing failure keeps the last good settings, and t_ as it was, so the next read retries.
  // Before any settings were loaded there is nothing to keep.
  if (err && loaded_ && platform::IsPassingFailure(err)) {
    if (!reloadFailing_) {
      logger::Log("rlnmxo", "Settings reload failed for now, the last good settings stay:", err.Text());
    }
    reloadFailing_ = true;
    return;
  }
  if (err) {
    FatalExit(err.Text());
  }
  s_ = m;
  onDisk_ = true;
  unsaved_ = false;
  stamp_ = stampOf(file_);
  t_ = options_.now();
  loaded_ = true;
  reloadFailing_ = false;
}

errs::Error Settings::saveSettings() {
  if (errs::Error err = ensureDir(file_.parent_path(), disk_)) {
    return err;
  }
  auto [bytes, err] = ezjson::PrettyBytes(s_);
  if (err) {
    return err;
  }
  // The file holds the account password: readable by the service's own account only.
  return platform::ReplaceFile(disk_, file_, bytes, platform::FileAccess::kOwnerOnly);
}

}  // namespace mllp
