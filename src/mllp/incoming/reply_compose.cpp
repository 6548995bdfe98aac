/*
 * Turns the text of one received message into the text to store and the framed acknowledgement.
 * Envelope bytes are trimmed from the front, and the MSH segment alone decides the reply; text
 * that is empty or does not begin with MSH gives an empty result.
 */
#include "mllp/incoming/reply_compose.h"

#include <vector>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/reply.h"
#include "mllp/incoming/settings_access.h"

namespace mllp {
namespace {

// The views point into `text`, whose owner must outlive them. A final line feed adds no empty
// line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  auto dropCR = [](std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; };
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(dropCR(text));
      break;
    }
    lines.push_back(dropCR(text.substr(0, lf)));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

Composed composeMessage(std::string_view text, std::string_view replyStartBytes, std::string_view replyEndBytes,
                        bool firstMessage) {
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.empty()) {
    return {};
  }
  // Used as a set, so these bytes are dropped from the front in whatever order they come.
  std::string trimSet = std::string(replyStartBytes) + std::string(replyEndBytes);
  std::string_view first = lines[0];
  std::size_t kept = first.find_first_not_of(trimSet);
  first.remove_prefix(kept == std::string_view::npos ? first.size() : kept);
  if (!first.starts_with("MSH")) {
    logger::Log("hjrhn:", "First line must start with MSH:", first);
    return {};
  }
  // Segments separated by carriage returns alone form a single line, so the header is cut out
  // here.
  std::string_view msh = first.substr(0, first.find('\r'));
  Composed out;
  out.reply = toMllpReply(replyStartBytes, replyEndBytes, respMsg(msh));
  if (firstMessage) {
    logger::Log("jfdkfj", "First Response", out.reply);
    logger::Log("dkjjrl", "As Bytes: ", byteList(out.reply));
  }
  out.msg.reserve(text.size() + 1);
  out.msg.append(first).push_back('\n');
  // Stops at the first empty line; whatever follows it is not stored.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    out.msg.append(lines[i]).push_back('\n');
  }
  return out;
}

}  // namespace mllp
