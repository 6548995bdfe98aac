#include "mllp/store/queue_layout.h"

#include <cctype>
#include <limits>

namespace mllp {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores must stand between digits, or between a base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
    } else {
      if (saw == '_') {
        return false;
      }
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

int64_t ParseAutoBaseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return 0;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Checked in full first: text that is not a number gives 0 even when its digits would overflow.
  bool underscores = false;
  for (char c : s) {
    char l = Lower(c);
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (l >= '0' && l <= '9') {
      digit = static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      digit = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return 0;
    }
    if (digit >= base) {
      return 0;
    }
  }
  if (underscores && !UnderscoresWellPlaced(text)) {
    return 0;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    char l = Lower(c);
    uint64_t digit = l <= '9' ? static_cast<uint64_t>(l - '0') : static_cast<uint64_t>(l - 'a' + 10);
    if (value > (limit - digit) / base) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * base + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

int64_t PortNumberFromDirName(std::string_view name) {
  if (name.size() < 4 || Lower(name[0]) != 'p' || Lower(name[1]) != 'o' || Lower(name[2]) != 'r' ||
      Lower(name[3]) != 't') {
    return 0;
  }
  return ParseAutoBaseInt(name.substr(4));
}

}  // namespace mllp
