#include "mllp/store/settings.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "cloud/logwriter/logger.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/relay_root.h"
#include "platform/filesecurity.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// What a relay holds while no settings file exists. The operator overwrites the placeholders.
constexpr char kDefaults[] = R"({
  "user": "user name goes here",
  "pwd": "user password goes here",
  "domain": "domain name or pk goes here",
  "host": "kestrane.example.com",
  "useTls": true,
  "port": "",
  "prefix": "",
  "2faKey": "",
  "mllpStartBytes": [11],
  "mllpEndBytes": [28, 13],
  "mllpReplyBytes": [28, 13],
  "skipAck": false
})";

std::string pathText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Absent only when the file system says plainly that nothing (or a directory) is there. A path that
// cannot be inspected counts as present, so the defaults are never saved over an operator's file.
bool fileExists(const fs::path& file) {
  std::error_code ec;
  fs::file_type type = fs::status(file, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::directory;
}

// Failures that pass by themselves: descriptors or memory short for a moment, an interrupted call.
bool passingFailure(int err) {
  switch (static_cast<std::errc>(err)) {
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system:
    case std::errc::not_enough_memory:
    case std::errc::interrupted:
    case std::errc::resource_unavailable_try_again:
      return true;
    default:
      return false;
  }
}

}  // namespace

ezjson::JsonMap defaultSettings() { return ezjson::DecodeStr(kDefaults).first; }

std::unique_ptr<Settings> NewSettings(fs::path file, SettingsOptions options) {
  return std::unique_ptr<Settings>(new Settings(std::move(file), std::move(options)));
}

Settings& S() {
  // Never destroyed: tasks may still ask for settings while the process ends.
  static Settings* const store = NewSettings(RelayRoot() / "conninfo.json").release();
  return *store;
}

Settings::Settings(fs::path file, SettingsOptions options)
    : file_(std::move(file)), options_(std::move(options)), thread_([this] { spin(); }) {}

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
  send(saveReq{err ? nullptr : copy, std::move(err), std::move(done)});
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
  if (options_.now() - t_ > options_.reloadAfter) {
    try {
      loadSettings();
    } catch (const std::exception& e) {
      // Short of memory while reading: the last good settings stay, and the next read tries again.
      logger::Log("lkjgne", "Recovered", e.what());
    }
  }
  ezjson::JsonMap copy;
  try {
    // s_ only ever holds decoded maps, which always encode, so the copy cannot fail.
    copy = ezjson::Cycle(s_).first;
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "Recovered", e.what());
    copy = ezjson::NewMap();
  }
  req.rChan(std::move(copy));
}

void Settings::serve(saveReq& req) {
  if (req.refused) {
    req.rChan(req.refused);
    return;
  }
  errs::Error err;
  try {
    s_ = req.newMap;
    err = saveSettings();
  } catch (const std::exception& e) {
    logger::Log("lkjgne", "Recovered", e.what());
    err = errs::Error::New(std::string("exception while saving settings: ") + e.what());
  }
  req.rChan(std::move(err));
}

void Settings::loadSettings() {
  (void)ensureDir(file_.parent_path());  // a failure shows in the open below, or leaves the defaults
  if (!fileExists(file_)) {
    s_ = defaultSettings();
    t_ = options_.now();
    loaded_ = true;
    reloadFailing_ = false;
    return;
  }
  errno = 0;
  const int injected = options_.openError ? options_.openError() : 0;
  std::ifstream in;
  if (injected == 0) {
    in.open(file_, std::ios::binary);
  }
  if (injected != 0 || !in) {
    int err = injected != 0 ? injected : errno;
    std::string why = "open " + pathText(file_) + ": " + (err != 0 ? std::strerror(err) : "cannot be read");
    // A passing failure keeps the last good settings, and t_ as it was, so the next read retries.
    // Before any settings were loaded there is nothing to keep.
    if (loaded_ && passingFailure(err)) {
      if (!reloadFailing_) {
        logger::Log("rlnmxo", "Settings reload failed for now, the last good settings stay:", why);
      }
      reloadFailing_ = true;
      return;
    }
    FatalExit(why);
  }
  auto [m, err] = ezjson::Decode(in);
  if (err) {
    FatalExit(err.Text());
  }
  s_ = m;
  t_ = options_.now();
  loaded_ = true;
  reloadFailing_ = false;
}

errs::Error Settings::saveSettings() {
  (void)ensureDir(file_.parent_path());  // a failure shows in the save below
  auto [bytes, err] = ezjson::PrettyBytes(s_);
  if (err) {
    return err;
  }
  return platform::ReplaceFilePrivately(file_, bytes);
}

}  // namespace mllp
