#include "platform/textout.h"

namespace platform {

TextOut::Buffer::int_type TextOut::Buffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    pending_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize TextOut::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

// Whole texts, not single characters: a character of several UTF-8 bytes must reach the console
// in one piece.
int TextOut::Buffer::sync() {
  if (!pending_.empty()) {
    WriteText(stream_, pending_);
    pending_.clear();
  }
  return 0;
}

}  // namespace platform
