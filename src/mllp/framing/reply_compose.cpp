#include "mllp/framing/reply_compose.h"

#include <algorithm>

#include "cloud/logwriter/logger.h"
#include "mllp/framing/quote.h"
#include "mllp/framing/reply.h"

namespace mllp {
namespace {

// One line of the text: [begin, end) without its line feed and without one carriage return before
// it (or at the very end of the text); next is where the following line begins.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

Line lineAt(const std::string& text, std::size_t begin) {
  std::size_t lf = text.find('\n', begin);
  std::size_t stop = lf == std::string::npos ? text.size() : lf;
  std::size_t end = stop > begin && text[stop - 1] == '\r' ? stop - 1 : stop;
  return {begin, end, lf == std::string::npos ? text.size() : lf + 1};
}

// Moves [from, from + n) to `to` (never after `from`) and ends it with a line feed; returns the
// position after the line feed.
std::size_t keepLine(std::string& text, std::size_t to, std::size_t from, std::size_t n) {
  std::copy(text.begin() + from, text.begin() + from + n, text.begin() + to);
  if (to + n < text.size()) {
    text[to + n] = '\n';
  } else {
    text.push_back('\n');
  }
  return to + n + 1;
}

}  // namespace

Composed composeMessage(std::string text, std::string_view replyStartBytes, std::string_view replyEndBytes,
                        bool firstMessage) {
  if (text.empty()) {
    return {};
  }
  Line line = lineAt(text, 0);
  std::string trimSet = std::string(replyStartBytes) + std::string(replyEndBytes);
  std::string_view first = std::string_view(text).substr(0, line.end);
  std::size_t kept = first.find_first_not_of(trimSet);
  first.remove_prefix(kept == std::string_view::npos ? first.size() : kept);
  if (!first.starts_with("MSH")) {
    logger::Log("hjrhn:", "First line must start with MSH:", quoteBytes(first));
    return {};
  }
  std::string_view msh = first.substr(0, first.find('\r'));
  Composed out;
  out.reply = toMllpReply(replyStartBytes, replyEndBytes, respMsg(msh));
  if (firstMessage) {
    logger::Log("jfdkfj", "First Response", quoteBytes(out.reply));
    logger::Log("dkjjrl", "As Bytes: ", quotedByteList(out.reply));
  }
  // Each kept line is at most as long as what it was read from, so writing never overtakes reading.
  std::size_t written = keepLine(text, 0, line.end - first.size(), first.size());
  for (line = lineAt(text, line.next); line.begin < text.size() && line.end > line.begin;
       line = lineAt(text, line.next)) {
    written = keepLine(text, written, line.begin, line.end - line.begin);
  }
  text.resize(written);
  out.msg = std::move(text);
  return out;
}

}  // namespace mllp
