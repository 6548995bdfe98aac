#include "ks6api/base32.h"

#include <string>

namespace ks6api {

namespace {

constexpr size_t kGroup = 8;

int symbolValue(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= '2' && c <= '7') {
    return c - '2' + 26;
  }
  return -1;
}

errs::Error illegalAt(size_t offset) {
  return errs::Error::New("illegal base32 data at input byte " + std::to_string(offset));
}

// Data symbols in a padded final group: 2, 4, 5 or 7 (whole bytes only).
bool validDataLength(size_t n) { return n == 2 || n == 4 || n == 5 || n == 7; }

void appendGroup(std::vector<uint8_t>& out, const uint8_t (&symbols)[kGroup], size_t dataSymbols) {
  uint64_t bits = 0;
  for (size_t j = 0; j < kGroup; ++j) {
    bits = (bits << 5) | (j < dataSymbols ? symbols[j] : 0);
  }
  const size_t bytes = dataSymbols * 5 / 8;
  for (size_t b = 0; b < bytes; ++b) {
    out.push_back(static_cast<uint8_t>(bits >> (32 - 8 * b)));
  }
}

}  // namespace

// Offsets count in the text without its line breaks and follow the conventions of Go's
// encoding/base32 (StdEncoding), whose error text this is: a bad symbol is reported at its own
// offset, a group cut short at the group's start, padding too short at the text's length, a
// non-"=" inside the padding one byte before it, and padding after 1, 3 or 6 data symbols at its
// first "=". Unlike Go, text after a padded group is refused, at its first byte.
errs::Result<std::vector<uint8_t>> base32Decode(std::string_view text) {
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') {
      src += c;
    }
  }
  const size_t len = src.size();
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < len) {
    uint8_t symbols[kGroup] = {};
    size_t dataSymbols = kGroup;
    bool padded = false;
    for (size_t j = 0; j < kGroup; ++j) {
      if (pos == len) {
        return {{}, illegalAt(pos - j)};
      }
      const char c = src[pos++];
      const size_t left = len - pos;
      if (c == '=' && j >= 2 && left < kGroup) {
        if (left + j < kGroup - 1) {
          return {{}, illegalAt(len)};
        }
        for (size_t k = 0; k < kGroup - 1 - j; ++k) {
          if (src[pos + k] != '=') {
            return {{}, illegalAt(pos + k - 1)};
          }
        }
        if (!validDataLength(j)) {
          return {{}, illegalAt(pos - 1)};
        }
        dataSymbols = j;
        padded = true;
        pos += kGroup - 1 - j;
        break;
      }
      const int v = symbolValue(c);
      if (v < 0) {
        return {{}, illegalAt(pos - 1)};
      }
      symbols[j] = static_cast<uint8_t>(v);
    }
    appendGroup(out, symbols, dataSymbols);
    if (padded && pos < len) {
      return {{}, illegalAt(pos)};
    }
  }
  return {out, errs::Error()};
}

}  // namespace ks6api
