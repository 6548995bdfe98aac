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
bool validDataLength(size_t n) { return n == 2 || n == 4 || n == 5 || n == 7 || n == kGroup; }

}  // namespace

errs::Result<std::vector<uint8_t>> base32Decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  size_t inGroup = 0;      // symbols of the current group read so far
  size_t dataInGroup = 0;  // of which data, not padding
  bool padded = false;     // a group with padding has ended the input
  size_t lastOffset = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      continue;
    }
    lastOffset = i;
    if (padded && inGroup == 0) {
      return {{}, illegalAt(i)};
    }
    if (c == '=') {
      if (dataInGroup < 2) {
        return {{}, illegalAt(i)};
      }
      padded = true;
    } else {
      const int v = symbolValue(c);
      if (v < 0 || padded) {
        return {{}, illegalAt(i)};
      }
      bits = (bits << 5) | static_cast<uint64_t>(v);
      ++dataInGroup;
    }
    if (++inGroup < kGroup) {
      continue;
    }
    if (!validDataLength(dataInGroup)) {
      return {{}, illegalAt(i - (kGroup - dataInGroup) + 1)};
    }
    const size_t bytes = dataInGroup * 5 / 8;
    bits <<= 5 * (kGroup - dataInGroup);
    for (size_t b = 0; b < bytes; ++b) {
      out.push_back(static_cast<uint8_t>(bits >> (32 - 8 * b)));
    }
    bits = 0;
    inGroup = 0;
    dataInGroup = 0;
  }
  if (inGroup != 0) {
    return {{}, illegalAt(lastOffset + 1)};
  }
  return {out, errs::Error()};
}

}  // namespace ks6api
