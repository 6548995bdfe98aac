// Every key of conninfo.json the relay reads: its name, kind, default, bounds, and whether the
// relay ever writes it. A task reads a key through its constant here (settings::WholeNumber(m,
// settings::kUploadWindow)), never by spelling its name, so a key's rule lives in one place.
//
// Adding a key: declare its constant below, list it in AllKeys() (settings_keys.cpp), and give it
// a row in docs/settings.md; the registry's test compares the two.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ezjson/ezjson.h"

namespace mllp::settings {

inline constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

// A whole number the relay uses when it lies within [lo, hi]; otherwise the fallback.
struct WholeNumberKey {
  std::string_view name;
  int64_t fallback;
  int64_t lo;
  int64_t hi;
  std::string_view logTag = "stgnum";  // the tag of the line that says a value is not used
};

struct BooleanKey {
  std::string_view name;
  bool fallback;
};

// Text; `form`, when given, says which texts are used (others mean the fallback, logged once).
struct TextKey {
  std::string_view name;
  std::string_view fallback;
  bool (*form)(std::string_view) = nullptr;
  std::string_view logTag = "stgtxt";
  std::string_view formText = "";  // the form, for the log line
};

struct ByteListKey {
  std::string_view name;
  std::string_view fallback;  // as JSON
};

// The account on the central server; the relay saves them into a new file with their defaults.
inline constexpr TextKey kUser{"user", "user name goes here"};
inline constexpr TextKey kPwd{"pwd", "user password goes here"};
inline constexpr TextKey kPwdNext{"pwdNext", ""};
inline constexpr TextKey kDomain{"domain", "domain name or pk goes here"};
inline constexpr TextKey kHost{"host", "kestrane.example.com"};
inline constexpr BooleanKey kUseTls{"useTls", true};
inline constexpr TextKey kPort{"port", ""};
inline constexpr TextKey kPrefix{"prefix", ""};
inline constexpr TextKey kTwoFactorKey{"2faKey", ""};

bool PasswordSuffixForm(std::string_view suffix);
inline constexpr TextKey kPasswordSuffix{
    "passwordSuffix", "$^!241KLMzxq", PasswordSuffixForm, "hq7wzs",
    "text of 12 characters, three each of symbols, digits, upper-case and lower-case letters"};

inline constexpr ByteListKey kMllpStartBytes{"mllpStartBytes", "[11]"};
inline constexpr ByteListKey kMllpEndBytes{"mllpEndBytes", "[28, 13]"};
inline constexpr ByteListKey kMllpReplyBytes{"mllpReplyBytes", "[28, 13]"};
inline constexpr BooleanKey kSkipAck{"skipAck", false};
inline constexpr BooleanKey kLogAck{"logAck", false};

inline constexpr WholeNumberKey kUploadWindow{"uploadWindow", 8, 1, 32, "w8ndq3"};
inline constexpr WholeNumberKey kAlertPeriodMinutes{"alertPeriodMinutes", 15, 1, 366LL * 24 * 60};
inline constexpr WholeNumberKey kMaxConnections{"maxConnections", 1000, 1, kNoUpperBound};
// Far beyond any real message, and far from overflowing a clock's duration.
inline constexpr WholeNumberKey kMessageDeadlineSeconds{"messageDeadlineSeconds", 600, 1, 7LL * 24 * 3600};
inline constexpr WholeNumberKey kMaxMessageBytes{"maxMessageBytes", int64_t{64} << 20, 1, kNoUpperBound};
// The fallback is the least one: four messages of maxMessageBytes when that is more.
inline constexpr WholeNumberKey kMaxBufferedBytes{"maxBufferedBytes", int64_t{256} << 20, 1, kNoUpperBound};
inline constexpr BooleanKey kFlushEachFile{"flushEachFile", false};
inline constexpr TextKey kStatusAddress{"statusAddress", "127.0.0.1:5980"};
inline constexpr TextKey kStatusToken{"statusToken", ""};
inline constexpr WholeNumberKey kJournalDays{"journalDays", 30, 1, 3650};

// The value of `key` in `m`. Absent (or null): the fallback. Present but outside the key's rule:
// the fallback, with one log line per key and value, however often it is read.
int64_t WholeNumber(const ezjson::JsonMap& m, const WholeNumberKey& key);
// The same with a fallback that depends on other keys.
int64_t WholeNumber(const ezjson::JsonMap& m, const WholeNumberKey& key, int64_t fallback);
// Absent or not a boolean: the fallback.
bool Boolean(const ezjson::JsonMap& m, const BooleanKey& key);
std::string Text(const ezjson::JsonMap& m, const TextKey& key);

enum class Kind { kText, kBoolean, kByteList, kWholeNumber };

// One row of the registry.
struct KeyInfo {
  std::string_view name;
  Kind kind;
  std::string fallback;  // the default as JSON; empty when the key's absence means something else
  int64_t lo = 0;        // whole numbers: the bounds
  int64_t hi = 0;
  bool (*form)(std::string_view) = nullptr;  // text: which texts are used
  bool writtenBack = false;  // the relay writes the key into the file
  bool inNewFile = false;    // part of the settings a new file starts with
};

const std::vector<KeyInfo>& AllKeys();
// The row of `name`; null when the relay does not read such a key.
const KeyInfo* FindKey(std::string_view name);
// Whether the relay uses `value` as given for the key, rather than its default.
bool Usable(const KeyInfo& key, const ezjson::Value& value);

// The settings a relay holds while no settings file exists: the keys a new file starts with.
ezjson::JsonMap NewFileSettings();

}  // namespace mllp::settings
