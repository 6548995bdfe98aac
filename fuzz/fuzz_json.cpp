// JSON decoding of any bytes; whatever decodes encodes, and decodes again to the same encoding.
#include <cstdint>
#include <string_view>

#include "cloud/ezjson/ezjson.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [m, err] = ezjson::DecodeStr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err) {
    return 0;
  }
  auto [once, onceErr] = ezjson::Byteify(m, false);
  fuzz::check(!onceErr, "a decoded map does not encode");
  auto [again, againErr] = ezjson::DecodeStr(once);
  fuzz::check(!againErr, "an encoded map does not decode");
  auto [twice, twiceErr] = ezjson::Byteify(again, true);
  auto [pretty, prettyErr] = ezjson::Byteify(m, true);
  fuzz::check(!twiceErr && !prettyErr && twice == pretty, "the round trip changed the map");
  return 0;
}
