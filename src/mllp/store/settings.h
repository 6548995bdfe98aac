// The settings store: one task that owns the settings map and conninfo.json. Every other task
// reaches the settings only through it: read a private copy, change the copy, hand the whole copy
// back. A save applies only the keys its map changed against the settings that map was copied
// from, so a save never undoes what others saved or an operator edited since that read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "cloud/errs/errors.h"
#include "cloud/mailbox/mailbox.h"
#include "cloud/ezjson/ezjson.h"
#include "mllp/store/settings_file.h"
#include "platform/disk.h"

namespace mllp {

struct SettingsOptions {
  // A read reloads the file when the settings were loaded strictly longer ago than this.
  std::chrono::steady_clock::duration reloadAfter = std::chrono::seconds(5);
  // The store's clock, called on the store's own thread only; tests drive it by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Settings {
 public:
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  // Ends the task after the requests already queued. The process-wide store is never destroyed.
  ~Settings();

  // The caller's own deep copy of the settings, numbers held as decimal text. Blocks until the
  // store answers, so never call it on an io_context thread: use AsyncGetMap there. After a failure
  // inside the store (a reload that throws) the answer is the last map loaded or saved, never a
  // made-up one: callers save whole maps, and an empty one would erase the account.
  ezjson::JsonMap GetMap();
  // Saves what the caller changed in `m` and answers the save's error. Blocks.
  // The store remembers, for every map it answered and its caller still holds, the settings it was
  // copied from (after a save of it, what was saved). The save applies only the top-level keys the
  // caller changed, added or removed against that base to the settings as they are now: the file
  // is read again first when someone else (an operator) wrote it, and keys others changed since
  // the read stay as they are. A map the store never answered counts as read from the settings the
  // store held when the save arrived. A map without "user", "host" or "2faKey" while the settings
  // file holds it is refused: no caller removes the account, so such a map was not made from the
  // settings.
  errs::Error SetMap(const ezjson::JsonMap& m);

  // Non-blocking forms. `done` runs on the store's thread: a coroutine caller posts back to its own
  // executor from there, and `done` must not call back into the store and wait.
  void AsyncGetMap(std::function<void(ezjson::JsonMap)> done);
  // `m` is copied before this returns, so the caller may go on changing it.
  void AsyncSetMap(const ezjson::JsonMap& m, std::function<void(errs::Error)> done);

 private:
  friend std::unique_ptr<Settings> NewSettings(platform::Disk& disk, std::filesystem::path file,
                                               SettingsOptions options);

  struct getReq {
    std::function<void(ezjson::JsonMap)> rChan;
  };
  struct saveReq {
    ezjson::JsonMap newMap;
    // The caller's own map, held only as the key to its base; never read, as the caller may be
    // changing it meanwhile.
    ezjson::JsonMap origin;
    errs::Error refused;  // set when the map could not be copied: answered, nothing saved
    std::function<void(errs::Error)> rChan;
  };
  struct stopReq {};
  using Request = std::variant<getReq, saveReq, stopReq>;

  Settings(platform::Disk& disk, std::filesystem::path file, SettingsOptions options);
  void send(Request req);
  void spin();
  void serve(getReq& req);
  void serve(saveReq& req);
  void serve(stopReq&) {}
  void loadSettings();
  errs::Error saveSettings();
  // Takes the file as it is now into s_ when someone else has changed it since it was last read
  // or written; an error when it cannot be read.
  errs::Error takeOutsideEdit();
  // The settings `copy` was read from (or last saved), until the caller drops it.
  void remember(const ezjson::JsonMap& copy, ezjson::JsonMap base);
  ezjson::JsonMap baseOf(const ezjson::JsonMap& origin, const ezjson::JsonMap& fallback) const;

  platform::Disk& disk_;
  const std::filesystem::path file_;
  const SettingsOptions options_;

  mailbox::Mailbox<Request> mailbox_;

  // Touched by the store's thread alone; set by the first load before any request is served.
  ezjson::JsonMap s_;
  std::chrono::steady_clock::time_point t_;
  bool loaded_ = false;         // s_ holds settings loaded from the file or the defaults
  bool reloadFailing_ = false;  // a passing reload failure is logged once until a load succeeds
  bool onDisk_ = false;  // s_ is what the file holds (loaded or saved), not the defaults
  bool unsaved_ = false;  // s_ holds a map whose save failed: the file does not hold it
  // The file as last loaded or saved (absent: there was none): another change shows as a difference.
  std::optional<FileStamp> stamp_;
  // Per map answered and still held by its caller, the base its changes are taken against. Keyed
  // by the caller's object, so a map dropped and a new one made at the same address never meet.
  std::map<std::weak_ptr<ezjson::MapData>, ezjson::JsonMap, std::owner_less<>> bases_;
  size_t pruneBasesAt_ = 64;  // dropped maps are forgotten when this many bases are kept

  std::thread thread_;  // last member: starts once everything above exists
};

// A store for the settings file `file`, read and written through `disk`. Its task starts at once
// and loads the file before it serves any request; the file's directory is created then if missing.
std::unique_ptr<Settings> NewSettings(platform::Disk& disk, std::filesystem::path file, SettingsOptions options = {});

}  // namespace mllp
