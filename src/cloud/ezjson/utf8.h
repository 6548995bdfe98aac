// UTF-8 checks shared by the decoder and the encoder, which both treat a byte that starts no
// well-formed sequence as U+FFFD, one replacement per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ezjson {

// Length of the well-formed UTF-8 sequence that starts `s` (not empty), with its code point in
// `rune`, or 0 when there is none (stray continuation bytes, overlong forms, UTF-16 surrogates,
// code points above U+10FFFF, truncated sequences).
size_t utf8Length(std::string_view s, char32_t* rune);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace ezjson
