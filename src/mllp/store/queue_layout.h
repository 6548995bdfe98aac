// Port numbers from directory names: "port2575" serves TCP port 2575.
#pragma once

#include <cstdint>
#include <string_view>

namespace mllp {

// Parses a signed 64-bit integer with automatic base: plain digits are decimal, 0x hexadecimal,
// 0o or a leading 0 octal, 0b binary; an optional sign; underscores may separate digits.
// Text that is not such a number gives 0; a number beyond the 64-bit range gives the nearest limit.
int64_t ParseAutoBaseInt(std::string_view text);

// The number after the first four characters of a name whose lower-cased form begins with
// "port" (by ParseAutoBaseInt), or 0 when the name is not a port name.
int64_t PortNumberFromDirName(std::string_view name);

}  // namespace mllp
