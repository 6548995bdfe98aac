/*
 * Converts the relay's state to JSON and back, and carries it to and from the status file. Writing
 * runs from EncodeRelayState through Byteify to ReplaceFile; both readers start at readJson and
 * then take either the state or the history out of the same object. Encoder and decoder share no
 * list of member names, so a name changed in one must be changed in the other.
 */
#include "mllp/status/status_file.h"

#include <sstream>

#include "mllp/store/settings_keys.h"
#include "cloud/logwriter/logger.h"
#include "platform/disk.h"

namespace mllp {
namespace {

// Leaves out a time of 0, which stands for "never". intOr0 turns the missing member back into 0,
// so the state survives a round trip unchanged.
void putTime(const ezjson::JsonMap& m, const char* key, int64_t t) {
  if (t != 0) {
    (*m)[key] = t;
  }
}

int64_t intOr0(const ezjson::JsonMap& m, const std::string& key) {
  auto [n, err] = ezjson::GetInt(m, {key});
  return err ? 0 : n;
}

std::string textOrEmpty(const ezjson::JsonMap& m, const std::string& key) {
  auto [text, err] = ezjson::GetString(m, {key});
  return err ? std::string() : text;
}

}  // namespace

ezjson::JsonMap EncodeStuckHead(const StuckHead& head) {
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["file"] = head.file;
  (*m)["controlId"] = head.controlId;
  (*m)["firstFailedAt"] = head.firstFailedAt;
  (*m)["attempts"] = head.attempts;
  (*m)["lastError"] = head.lastError;
  return m;
}

// For attempts 3 and control id A1 this gives "batch000000007/msg000000042 (control id A1), failed
// 3 times since T: error"; with an empty control id the parenthesis is dropped, and a count of 1
// reads "1 time".
std::string DescribeStuckHead(const StuckHead& head) {
  const std::string since =
      logger::Timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(head.firstFailedAt)));
  return head.file + (head.controlId.empty() ? "" : " (control id " + head.controlId + ")") + ", failed " +
         std::to_string(head.attempts) + (head.attempts == 1 ? " time" : " times") + " since " + since + ": " +
         head.lastError;
}

ezjson::JsonMap EncodeRelayState(const RelayState& state) {
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["pid"] = state.pid;
  (*m)["version"] = state.version;
  (*m)["received"] = state.received;
  (*m)["delivered"] = state.delivered;
  putTime(m, "startedAt", state.startedAt);
  putTime(m, "lastCheckAt", state.lastCheckAt);
  putTime(m, "lastSuccessAt", state.lastSuccessAt);
  putTime(m, "lastDeliveryAt", state.lastDeliveryAt);
  putTime(m, "failingSince", state.failingSince);
  if (!state.lastCheckResult.empty()) {
    (*m)["lastCheckResult"] = state.lastCheckResult;
  }
  if (!state.lastError.empty()) {
    (*m)["lastError"] = state.lastError;
  }
  if (!state.stuck.empty()) {
    ezjson::JsonMap stuck = ezjson::NewMap();
    for (const auto& [port, head] : state.stuck) {
      (*stuck)[port] = EncodeStuckHead(head);
    }
    (*m)["stuck"] = stuck;
  }
  return m;
}

RelayState DecodeRelayState(const ezjson::JsonMap& m) {
  RelayState state;
  state.pid = intOr0(m, "pid");
  state.version = textOrEmpty(m, "version");
  state.startedAt = intOr0(m, "startedAt");
  state.received = intOr0(m, "received");
  state.delivered = intOr0(m, "delivered");
  state.lastCheckAt = intOr0(m, "lastCheckAt");
  state.lastCheckResult = textOrEmpty(m, "lastCheckResult");
  state.lastSuccessAt = intOr0(m, "lastSuccessAt");
  state.lastDeliveryAt = intOr0(m, "lastDeliveryAt");
  state.failingSince = intOr0(m, "failingSince");
  state.lastError = textOrEmpty(m, "lastError");
  // A missing or mistyped "stuck" leaves the map empty and does not spoil the rest of the state.
  if (auto [stuck, err] = ezjson::GetMap(m, {"stuck"}); !err && stuck) {
    for (const auto& [port, value] : *stuck) {
      // As yields a pointer to a JsonMap that can itself be null, so both are tested. An entry
      // that is no object is skipped and the other ports are kept.
      if (const auto* head = value.As<ezjson::JsonMap>(); head && *head) {
        state.stuck[port] = StuckHead{textOrEmpty(*head, "file"), textOrEmpty(*head, "controlId"),
                                      intOr0(*head, "firstFailedAt"), intOr0(*head, "attempts"),
                                      textOrEmpty(*head, "lastError")};
      }
    }
  }
  return state;
}

errs::Error WriteStatusFile(platform::Disk& disk, const std::filesystem::path& file, const RelayState& state,
                            const ezjson::JsonMap& history) {
  // The history sits beside the state's own members in one object. DecodeRelayState does not look
  // at it, which is why ReadStatusHistory exists.
  ezjson::JsonMap m = EncodeRelayState(state);
  if (history) {
    (*m)["history"] = history;
  }
  auto [bytes, err] = ezjson::Byteify(m, false);
  // Returning before ReplaceFile leaves the file on disk as it was when the state cannot be
  // encoded.
  if (err) {
    return err;
  }
  return platform::ReplaceFile(disk, file, bytes, platform::FileAccess::kShared);
}

namespace {

errs::Result<ezjson::JsonMap> readJson(platform::Disk& disk, const std::filesystem::path& file) {
  auto [bytes, err] = disk.ReadFile(file);
  if (err) {
    // The disk's own error is replaced by one that names just the file, without its directory. A
    // decoding error from DecodeStr is passed on as it is.
    return {nullptr, errs::Error::New("cannot read " + file.filename().string())};
  }
  return ezjson::DecodeStr(bytes);
}

}  // namespace

errs::Result<RelayState> ReadStatusFile(platform::Disk& disk, const std::filesystem::path& file) {
  auto [m, err] = readJson(disk, file);
  if (err) {
    return {RelayState{}, err};
  }
  return {DecodeRelayState(m), errs::Error()};
}

ezjson::JsonMap ReadStatusHistory(platform::Disk& disk, const std::filesystem::path& file) {
  auto [m, err] = readJson(disk, file);
  return err ? nullptr : ezjson::GetMap(m, {"history"}).first;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction of a second: 1.9 seconds after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::minutes alertPeriodOf(const ezjson::JsonMap& m) {
  return std::chrono::minutes(settings::WholeNumber(m, settings::kAlertPeriodMinutes));
}

}  // namespace mllp
