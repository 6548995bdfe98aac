// Base32 decoding of any text: five bytes at most for every eight characters, and decoding the
// same text twice gives the same answer.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ks6api/base32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [bytes, err] = ks6api::base32Decode(text);
  if (!err) {
    fuzz::check(bytes.size() <= (size + 7) / 8 * 5, "more bytes than the text can carry");
  }
  auto [again, againErr] = ks6api::base32Decode(text);
  fuzz::check(again == bytes && againErr.Text() == err.Text(), "decoding is not repeatable");
  return 0;
}
