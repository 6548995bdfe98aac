/*
 * Recognises UTF-8 sequences by the range of their first byte and the allowed range of the second,
 * and repairs text by stepping through it with that check.
 */
#include "cloud/ezjson/utf8.h"

namespace ezjson {

size_t utf8Length(std::string_view s, char32_t* rune) {
  // Unsigned, so that bytes from 0x80 up compare as positive numbers.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    *rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    *rune = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be an overlong form.
    low = b0 == 0xE0 ? 0xA0 : 0x80;
    high = b0 == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    *rune = b0 & 0x07;
    low = b0 == 0xF0 ? 0x90 : 0x80;
    high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first, so byte(1) exists.
  if (s.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // The second byte has already passed its narrower range.
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) {
      return 0;
    }
    *rune = (*rune << 6) | (byte(i) & 0x3F);
  }
  return length;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    size_t length = utf8Length(s.substr(i), &rune);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace ezjson
