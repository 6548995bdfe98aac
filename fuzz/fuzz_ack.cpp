// The stored text and the ACK made from any framed text: the stored text is normalised (lines end
// with one line feed, no empty line), never longer than the input and a line feed, and the ACK is
// there exactly when the text is.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mllp/framing/reply.h"
#include "mllp/framing/reply_compose.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mllp::respMsg(text);
  mllp::Composed out = mllp::composeMessage(text, "\x0b", "\x1c\r", size % 2 == 1);
  fuzz::check(out.msg.empty() == out.reply.empty(), "text without ACK or ACK without text");
  if (out.msg.empty()) {
    return 0;
  }
  fuzz::check(out.msg.size() <= size + 1, "stored text longer than its input");
  fuzz::check(out.msg.starts_with("MSH"), "stored text does not begin with MSH");
  fuzz::check(out.msg.back() == '\n', "last line not ended");
  fuzz::check(out.msg.find("\n\n") == std::string::npos, "empty line kept");
  fuzz::check(out.reply.starts_with("\x0b") && out.reply.ends_with("\x1c\r"), "ACK not framed");
  return 0;
}
