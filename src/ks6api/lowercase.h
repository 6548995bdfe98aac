// Unicode simple lower-case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ks6api {

// Maps Latin (Basic, Latin-1, Extended-A and Additional), Greek, Cyrillic, Armenian and the
// full-width Latin letters to lower case; every other character, and invalid UTF-8 bytes, pass
// unchanged.
std::string toLowerUnicode(std::string_view text);

}  // namespace ks6api
