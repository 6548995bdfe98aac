// Unicode simple lower-case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ks6api {

// Maps every character that has a simple lower-case mapping in the Unicode Character Database
// (all scripts: Latin, Greek, Cyrillic, Armenian, Georgian, Cherokee, Glagolitic, Deseret, the
// Kelvin and Ohm signs, Roman numerals, circled and full-width letters, ...) to it, as Go's
// strings.ToLower does; every other character, and invalid UTF-8 bytes, pass unchanged.
std::string toLowerUnicode(std::string_view text);

}  // namespace ks6api
