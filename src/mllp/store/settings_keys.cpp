/*
 * Turns the key constants into checked values and into one table that describes them. The typed
 * readers look a key up in a settings map and fall back when it is absent or breaks its rule;
 * Usable applies the same rules to a table row, through the same helpers, so the two agree. The
 * table also supplies the settings of a new file. The state kept between calls is the table itself
 * and the set of rejected values already logged.
 */
#include "mllp/store/settings_keys.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp::settings {
namespace {

// Byteify takes a whole map, so the value is wrapped and the wrapper cut off again: {"v":true} has
// 10 characters, 5 before the value and 1 after, which leaves substr(5, 4), "true". Output too
// short to hold a value is returned as it is.
std::string jsonText(const ezjson::Value& value) {
  ezjson::JsonMap holder = ezjson::NewMap();
  (*holder)["v"] = value;
  const std::string all = ezjson::Byteify(holder, false).first;
  // {"v":...}
  return all.size() > 6 ? all.substr(5, all.size() - 6) : all;
}

// A value the relay does not use is logged the first time it is read, not at every read: keys are
// read at every check and every connection. Another value of the same key is logged again.
bool firstTimeSeen(std::string_view key, const ezjson::Value& value) {
  // One set serves every reader in the process, on whichever thread, hence the lock. It gains an
  // entry for each new pair of key and value and is never emptied.
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  return seen.insert(std::string(key) + "=" + jsonText(value)).second;
}

std::string boundsText(const WholeNumberKey& key) {
  if (key.hi == kNoUpperBound) {
    return "a whole number from " + std::to_string(key.lo) + " up";
  }
  return "a whole number from " + std::to_string(key.lo) + " to " + std::to_string(key.hi);
}

// Both ends are included. Text such as "4", a fraction, a boolean or a number too large for the
// conversion gives an error and so is out of bounds.
bool inBounds(const ezjson::Value& value, int64_t lo, int64_t hi) {
  auto [n, err] = ezjson::IfaceToInt(value);
  return !err && n >= lo && n <= hi;
}

bool isByteList(const ezjson::Value& value) {
  ezjson::JsonMap alone = ezjson::NewMap();
  (*alone)["v"] = value;
  return !ezjson::GetArrayOfInts(alone, {"v"}).second;
}

bool isText(const ezjson::Value& value, bool (*form)(std::string_view)) {
  const std::string* text = value.As<std::string>();
  return text && (!form || form(*text));
}

std::string quoted(std::string_view text) { return jsonText(ezjson::Value(std::string(text))); }

// The fields left out keep their defaults, so a whole number is neither written back nor put into
// a new file.
KeyInfo row(const WholeNumberKey& k) {
  return {k.name, Kind::kWholeNumber, std::to_string(k.fallback), k.lo, k.hi};
}
KeyInfo row(const BooleanKey& k, bool writtenBack, bool inNewFile) {
  return {k.name, Kind::kBoolean, k.fallback ? "true" : "false", 0, 0, nullptr, writtenBack, inNewFile};
}
KeyInfo row(const TextKey& k, bool writtenBack, bool inNewFile) {
  return {k.name, Kind::kText, quoted(k.fallback), 0, 0, k.form, writtenBack, inNewFile};
}
// Text whose absence is its own meaning: no default stands in for it.
KeyInfo rowWithoutDefault(const TextKey& k, bool writtenBack) {
  // There is no JSON default to decode here, so inNewFile must stay false: NewFileSettings decodes
  // the fallback of each key it adds.
  return {k.name, Kind::kText, "", 0, 0, k.form, writtenBack, false};
}
KeyInfo row(const ByteListKey& k) {
  return {k.name, Kind::kByteList, std::string(k.fallback), 0, 0, nullptr, true, true};
}

}  // namespace

// Twelve characters, three each of symbols, digits, upper-case and lower-case letters (in any
// order), as the default has, so every generated password meets the same rules.
bool PasswordSuffixForm(std::string_view suffix) {
  int symbols = 0, digits = 0, upper = 0, lower = 0;
  for (char c : suffix) {
    // The character functions are undefined for negative char values, hence the cast. Spaces,
    // control characters and bytes from 0x80 up reject the whole text.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !std::isgraph(u)) {
      return false;
    }
    if (std::isdigit(u)) {
      ++digits;
    } else if (std::isupper(u)) {
      ++upper;
    } else if (std::islower(u)) {
      ++lower;
    } else {
      ++symbols;
    }
  }
  return suffix.size() == 12 && symbols == 3 && digits == 3 && upper == 3 && lower == 3;
}

int64_t WholeNumber(const ezjson::JsonMap& m, const WholeNumberKey& key) {
  return WholeNumber(m, key, key.fallback);
}

// The fallback is returned as given, without a check against the key's bounds; a caller that
// computes one must keep it sensible.
int64_t WholeNumber(const ezjson::JsonMap& m, const WholeNumberKey& key, int64_t fallback) {
  auto [value, absent] = ezjson::GetInterface(m, {std::string(key.name)});
  if (absent) {
    return fallback;
  }
  if (!inBounds(value, key.lo, key.hi)) {
    if (firstTimeSeen(key.name, value)) {
      logger::Log(key.logTag, "setting", key.name, "ignored, the default", fallback,
                  "is used: it must be " + boundsText(key));
    }
    return fallback;
  }
  return ezjson::IfaceToInt(value).first;
}

bool Boolean(const ezjson::JsonMap& m, const BooleanKey& key) {
  // Unlike the number and text readers, this one logs nothing when the value has the wrong type.
  auto [set, err] = ezjson::GetBool(m, {std::string(key.name)});
  return err ? key.fallback : set;
}

// The value is never logged: a text may be part of a password.
std::string Text(const ezjson::JsonMap& m, const TextKey& key) {
  auto [value, absent] = ezjson::GetInterface(m, {std::string(key.name)});
  if (absent) {
    return std::string(key.fallback);
  }
  if (!isText(value, key.form)) {
    if (firstTimeSeen(key.name, value)) {
      logger::Log(key.logTag, "setting", key.name, "ignored, the default is used: it must be",
                  key.formText.empty() ? std::string_view("text") : key.formText);
    }
    return std::string(key.fallback);
  }
  return *value.As<std::string>();
}

const std::vector<KeyInfo>& AllKeys() {
  // Built once, at the first call, and never changed afterwards, so the pointers FindKey returns
  // stay valid. The flags are writtenBack, then inNewFile.
  static const std::vector<KeyInfo> keys = {
      row(kUser, true, true),
      row(kPwd, true, true),
      rowWithoutDefault(kPwdNext, true),
      row(kDomain, true, true),
      row(kHost, true, true),
      row(kUseTls, true, true),
      row(kPort, true, true),
      row(kPrefix, true, true),
      row(kTwoFactorKey, true, true),
      row(kPasswordSuffix, false, false),
      row(kMllpStartBytes),
      row(kMllpEndBytes),
      row(kMllpReplyBytes),
      row(kSkipAck, true, true),
      row(kLogAck, true, false),
      row(kUploadWindow),
      row(kAlertPeriodMinutes),
      row(kMaxConnections),
      row(kMessageDeadlineSeconds),
      row(kMaxMessageBytes),
      row(kMaxBufferedBytes),
      row(kFlushEachFile, false, false),
      row(kStatusAddress, false, false),
      rowWithoutDefault(kStatusToken, false),
      row(kJournalDays),
  };
  return keys;
}

const KeyInfo* FindKey(std::string_view name) {
  const std::vector<KeyInfo>& keys = AllKeys();
  auto it = std::find_if(keys.begin(), keys.end(), [name](const KeyInfo& k) { return k.name == name; });
  return it == keys.end() ? nullptr : &*it;
}

// A null value is not usable for any kind, though the readers treat it as an absent key and do not
// log it.
bool Usable(const KeyInfo& key, const ezjson::Value& value) {
  switch (key.kind) {
    case Kind::kText:
      return isText(value, key.form);
    case Kind::kBoolean:
      return value.As<bool>() != nullptr;
    case Kind::kByteList:
      return isByteList(value);
    case Kind::kWholeNumber:
      return inBounds(value, key.lo, key.hi);
  }
  return false;
}

ezjson::JsonMap NewFileSettings() {
  ezjson::JsonMap m = ezjson::NewMap();
  for (const KeyInfo& key : AllKeys()) {
    // Decoding the JSON default gives the value the form it would have if read from a file: "[28,
    // 13]" becomes {"v":[28, 13]}, and the list under "v" is taken. The decode's error is not
    // looked at, so a key marked inNewFile needs a fallback that is valid JSON.
    if (key.inNewFile) {
      (*m)[std::string(key.name)] = ezjson::DecodeStr("{\"v\":" + key.fallback + "}").first->at("v");
    }
  }
  return m;
}

}  // namespace mllp::settings
