// Port numbers from directory names: any name gives a number without fault, and plain decimal
// digits give their value whenever it fits.
#include <charconv>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mllp/store/queue_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  mllp::PortNumberFromDirName(name);
  int64_t parsed = mllp::ParseAutoBaseInt(name);
  bool digits = !name.empty() && name[0] != '0' && name.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t value = 0;
  if (digits && std::from_chars(name.data(), name.data() + name.size(), value).ec == std::errc()) {
    fuzz::check(parsed == value, "decimal digits misread");
  }
  fuzz::check(mllp::PortNumberFromDirName("port" + std::string(name)) == parsed, "port name and number disagree");
  return 0;
}
