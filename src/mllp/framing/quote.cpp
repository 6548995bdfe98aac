/*
 * Turns received bytes into short log text, as escaped characters or as decimal values. Both forms
 * cut the input with head and describe the cut with tail, so they agree on what was shown.
 */
#include "mllp/framing/quote.h"

#include <algorithm>


namespace mllp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string_view head(std::string_view bytes) { return bytes.substr(0, kQuoteBytes); }

std::string tail(std::size_t shown, std::size_t total) {
  if (total <= shown) {
    return "";
  }
  return " ... (first " + std::to_string(shown) + " of " + std::to_string(total) + " bytes)";
}

}  // namespace

std::string quoteBytes(std::string_view bytes, std::size_t total) {
  std::string out;
  for (char b : head(bytes)) {
    // Without the cast, 0xFF would be negative where char is signed and would index kHex out of
    // bounds.
    auto u = static_cast<unsigned char>(b);
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(b);
    } else {
      out += {'\\', 'x', kHex[u >> 4], kHex[u & 0xf]};
    }
  }
  // The larger length wins, so the default total of 0 falls back to the size of bytes.
  return out + tail(head(bytes).size(), std::max(total, bytes.size()));
}

std::string quotedByteList(std::string_view bytes, std::size_t total) {
  return byteList(head(bytes)) + tail(head(bytes).size(), std::max(total, bytes.size()));
}

std::string byteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace mllp
