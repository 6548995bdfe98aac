// From a framed message's raw text to the text that is stored and the reply that answers it.
#pragma once

#include <string>
#include <string_view>

namespace mllp {

struct Composed {
  std::string msg;    // lines ended by single line feeds; empty when refused
  std::string reply;  // the framed ACK; empty when refused
};

// Splits `text` into lines (a carriage return before a line feed or at the very end is dropped),
// strips envelope bytes from the front of the first line, which must then begin with "MSH", and
// stops at the first empty line. The ACK is built from the MSH segment alone, never from the
// segments that follow it on the same line. `firstMessage` logs the reply for a newly learned
// envelope. The stored text is made in place in `text`, which is never copied whole.
Composed composeMessage(std::string text, std::string_view replyStartBytes, std::string_view replyEndBytes,
                        bool firstMessage);

}  // namespace mllp
