// RFC 4648 base32 decoding, standard alphabet, padding required.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"

namespace ks6api {

// Line feeds and carriage returns are skipped; the rest must be whole 8-character groups, only
// the last one padded with "=" (after 2, 4, 5 or 7 data characters), and nothing may follow it.
// Letters must be upper case. Fails with "illegal base32 data at input byte N", N counted in the
// text without its line breaks as Go's encoding/base32 counts it (see base32.cpp).
errs::Result<std::vector<uint8_t>> base32Decode(std::string_view text);

}  // namespace ks6api
