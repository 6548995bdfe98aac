/*
 * Holds the registry to its documentation and its readers to their rules. The first test parses
 * the table of keys in the settings document and compares it with AllKeys in both directions; the
 * others feed small JSON maps to the readers, to Usable and to NewFileSettings. Log lines for
 * rejected values are remembered for the life of the process, so cases that expect one depend on
 * values not rejected earlier under the same key.
 */
#include "mllp/store/settings_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace mllp::settings {
namespace {

// One row of docs/settings.md's table of keys.
struct DocRow {
  std::string type, fallback, bounds, written;
};

// Splits a table line into trimmed cells. The leading bar is dropped first, or an empty cell would
// come before the name: "| `port` | text |" gives "`port`" and "text". A bar inside a cell would
// split it too.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line.substr(1));
  while (std::getline(in, cell, '|')) {
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return out;
}

std::map<std::string, DocRow> documentedKeys() {
  std::ifstream in(KS_SETTINGS_DOC);
  std::map<std::string, DocRow> rows;
  for (std::string line; std::getline(in, line);) {
    // Key rows are told from the heading, the separator and other text by a first cell that opens
    // with a backtick.
    if (!line.starts_with("| `")) {
      continue;
    }
    std::vector<std::string> c = cells(line);
    // A row with fewer than five cells is skipped, and its key then fails below as not documented.
    // The name loses its backticks: `port` is 6 characters, so substr(1, 4) is taken.
    if (c.size() >= 5) {
      rows[c[0].substr(1, c[0].size() - 2)] = {c[1], c[2], c[3], c[4]};
    }
  }
  return rows;
}

std::string typeWord(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kByteList:
      return "list of integers";
    case Kind::kWholeNumber:
      return "whole number";
  }
  return "";
}

// The wording must match the document's bounds cell exactly, such as "1 to 32" or "1 up"; other
// kinds have an empty cell.
std::string boundsText(const KeyInfo& key) {
  if (key.kind != Kind::kWholeNumber) {
    return "";
  }
  return std::to_string(key.lo) + (key.hi == kNoUpperBound ? " up" : " to " + std::to_string(key.hi));
}

TEST(SettingsKeys, TheDocumentedTableIsTheRegistry) {
  const std::map<std::string, DocRow> documented = documentedKeys();
  ASSERT_FALSE(documented.empty()) << "no table of keys in " << KS_SETTINGS_DOC;
  for (const KeyInfo& key : AllKeys()) {
    SCOPED_TRACE(std::string(key.name));
    auto it = documented.find(std::string(key.name));
    ASSERT_NE(it, documented.end()) << "not in the documented table";
    const DocRow& row = it->second;
    EXPECT_EQ(row.type, typeWord(key.kind));
    EXPECT_EQ(row.bounds, boundsText(key));
    EXPECT_EQ(row.written, key.writtenBack ? "yes" : "no");
    if (key.fallback.empty()) {
      EXPECT_TRUE(row.fallback == "(absent)" || row.fallback == "(absent: none)") << row.fallback;
    } else {
      // The default only has to occur in the cell, so the document may add an explanation around
      // it.
      EXPECT_NE(row.fallback.find(key.fallback), std::string::npos) << row.fallback << " lacks " << key.fallback;
    }
    // A key the relay does not add to a new file is documented as absent until someone writes it.
    EXPECT_EQ(row.fallback.starts_with("(absent"), !key.inNewFile) << row.fallback;
  }
  // The other direction: a key dropped from the registry must leave the document too.
  for (const auto& [name, row] : documented) {
    EXPECT_NE(FindKey(name), nullptr) << name << " is documented but the relay does not read it";
  }
}

TEST(SettingsKeys, AWholeNumberOutsideItsBoundsIsTheDefaultLoggedOnce) {
  // The name is not a registry key, so no real setting's log state is touched. The cases sit on
  // each bound and one step outside it: 1 and 3650 are used, 0 and 3651 give 30. Each rejected
  // value differs from the others, since a repeated one would not be logged again.
  constexpr WholeNumberKey kKey{"testDays", 30, 1, 3650};
  const struct {
    const char* settings;
    int64_t want;
    bool logged;
  } cases[] = {
      {R"({})", 30, false},
      {R"({"testDays": null})", 30, false},
      {R"({"testDays": 1})", 1, false},
      {R"({"testDays": 3650})", 3650, false},
      {R"({"testDays": 0})", 30, true},
      {R"({"testDays": 3651})", 30, true},
      {R"({"testDays": -2})", 30, true},
      {R"({"testDays": 2.5})", 30, true},
      {R"({"testDays": "4"})", 30, true},
      {R"({"testDays": true})", 30, true},
      {R"({"testDays": 99999999999999999999})", 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const ezjson::JsonMap m = ezjson::DecodeStr(c.settings).first;
    testing_support::LogCapture log;
    EXPECT_EQ(WholeNumber(m, kKey), c.want);
    // The second read, under the same capture, shows that a rejected value still yields the
    // default but adds no second line.
    EXPECT_EQ(WholeNumber(m, kKey), c.want);
    EXPECT_EQ(log.With("stgnum").size(), c.logged ? 1u : 0u) << log.All();
  }
}

TEST(SettingsKeys, AFallbackThatDependsOnOtherKeys) {
  const ezjson::JsonMap m = ezjson::DecodeStr(R"({"testBytes": -1})").first;
  constexpr WholeNumberKey kKey{"testBytes", 10, 1, kNoUpperBound};
  // -1 lies below the lower bound of 1, so the caller's 40 is returned and not the key's own 10;
  // an absent key gives the same.
  EXPECT_EQ(WholeNumber(m, kKey, 40), 40);
  EXPECT_EQ(WholeNumber(ezjson::NewMap(), kKey, 40), 40);
}

// The value stays out of the log: this one is part of every password.
TEST(SettingsKeys, TextOfTheWrongFormIsTheDefaultLoggedWithoutTheValue) {
  const struct {
    const char* settings;
    const char* want;
    bool logged;
  } cases[] = {
      {R"({})", "$^!241KLMzxq", false},
      {R"({"passwordSuffix": "#%&987ABCdef"})", "#%&987ABCdef", false},
      {R"({"passwordSuffix": "short"})", "$^!241KLMzxq", true},
      {R"({"passwordSuffix": 12})", "$^!241KLMzxq", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testing_support::LogCapture log;
    EXPECT_EQ(Text(ezjson::DecodeStr(c.settings).first, kPasswordSuffix), c.want);
    EXPECT_EQ(log.With("hq7wzs").size(), c.logged ? 1u : 0u) << log.All();
    // Searched for in every case, though only the "short" case could put it there.
    EXPECT_EQ(log.All().find("short"), std::string::npos) << log.All();
  }
}

TEST(SettingsKeys, UsableFollowsEachKindsRule) {
  const struct {
    const char* key;
    const char* value;
    bool usable;
  } cases[] = {
      {"uploadWindow", "32", true},   {"uploadWindow", "33", false},  {"flushEachFile", "true", true},
      {"flushEachFile", "1", false},  {"mllpEndBytes", "[28, 13]", true}, {"mllpEndBytes", "\"x\"", false},
      {"statusToken", "\"t\"", true}, {"statusToken", "5", false},     {"passwordSuffix", "\"abc\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const KeyInfo* key = FindKey(c.key);
    ASSERT_NE(key, nullptr);
    // The value is wrapped in an object because DecodeStr yields a map and refuses a bare value.
    const ezjson::JsonMap m = ezjson::DecodeStr(std::string("{\"v\":") + c.value + "}").first;
    EXPECT_EQ(Usable(*key, m->at("v")), c.usable);
  }
}

TEST(SettingsKeys, ANewFileStartsWithTheAccountAndTheEnvelope) {
  const ezjson::JsonMap m = NewFileSettings();
  // The encoded keys come out sorted, so the order of rows in AllKeys does not matter here.
  // Setting inNewFile on another key, or changing a default listed here, changes this text. Keys
  // such as "logAck" and "uploadWindow" stay out until someone writes them.
  EXPECT_EQ(ezjson::Byteify(m, false).first,
            R"({"2faKey":"","domain":"domain name or pk goes here","host":"kestrane.example.com",)"
            R"("mllpEndBytes":[28,13],"mllpReplyBytes":[28,13],"mllpStartBytes":[11],"port":"","prefix":"",)"
            R"("pwd":"user password goes here","skipAck":false,"useTls":true,"user":"user name goes here"})");
}

}  // namespace
}  // namespace mllp::settings
