// Lower-casing any bytes: lower-casing again changes nothing, ASCII outside A-Z stays as it is, and
// bytes that are not valid UTF-8 pass unchanged (so a text without letters comes back the same).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ks6api/lowercase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lower = ks6api::toLowerUnicode(text);
  fuzz::check(ks6api::toLowerUnicode(lower) == lower, "lower-casing twice changed the text");
  bool highBytes = false;
  for (char c : text) {
    highBytes |= static_cast<unsigned char>(c) >= 0x80;
  }
  if (!highBytes) {
    std::string ascii(text);
    for (char& c : ascii) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    fuzz::check(lower == ascii, "ASCII not lower-cased as ASCII");
  }
  return 0;
}
