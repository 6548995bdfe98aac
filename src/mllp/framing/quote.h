// Received bytes as log lines may quote them: a short prefix, readable, never the whole message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mllp {

// At most this many received bytes appear in one log line.
inline constexpr std::size_t kQuoteBytes = 200;

// The first kQuoteBytes of `bytes`, each byte outside printable ASCII written as \xHH; when bytes
// were left out, followed by " ... (first 200 of N bytes)". `total` is the full length when
// `bytes` is already only the head of something longer.
std::string quoteBytes(std::string_view bytes, std::size_t total = 0);

// The first kQuoteBytes of `bytes` as decimal values in square brackets separated by blanks,
// "[11 77 28]", with the same tail as quoteBytes() when bytes were left out.
// Bytes as decimal values in square brackets separated by blanks, as envelope bytes are logged:
// "[11 77 28]".
std::string byteList(std::string_view bytes);

std::string quotedByteList(std::string_view bytes, std::size_t total = 0);

}  // namespace mllp
