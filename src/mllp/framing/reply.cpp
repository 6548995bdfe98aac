/*
 * Builds an HL7 acknowledgement from a received header line and joins it to its envelope bytes.
 * respMsg reads the separators from the line itself, splits off the leading fields and fills the
 * answer from them, the current time and a new key. An unusable line is logged and gives an empty
 * string, which toMllpReply frames like any other text.
 */
#include "mllp/framing/reply.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cloud/key/key.h"
#include "cloud/logwriter/logger.h"
#include "mllp/framing/quote.h"
#include "platform/clock.h"

namespace mllp {
namespace {

constexpr std::size_t kMinMshLength = 9;   // "MSH" and the encoding characters with their separators
constexpr std::size_t kMinMshFields = 12;  // up to MSH-12, the version id

// The first `most` parts of `text` split at `sep`: a long line costs no more than the parts used.
std::vector<std::string_view> splitOn(std::string_view text, char sep, std::size_t most) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // Text beyond the last part taken is dropped: "a|b|c" with most 2 gives "a" and "b".
  while (parts.size() < most) {
    std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      break;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return parts;
}

}  // namespace

std::string respMsg(std::string_view line) {
  if (line.size() < kMinMshLength) {
    logger::Log("wipasp", "Invalid MSH:", quoteBytes(line), "is shorter than 9 characters");
    return "";
  }
  const char fs = line[3];
  const char cs = line[4];
  // The separator itself counts as MSH-1, so f[n] holds MSH-(n+1): the type is f[8], the control
  // id f[9].
  std::vector<std::string_view> f = splitOn(line, fs, kMinMshFields);
  if (f.size() < kMinMshFields) {
    logger::Log("wipasp", "Invalid MSH:", quoteBytes(line), "has", f.size(), "fields, 12 needed");
    return "";
  }
  std::vector<std::string_view> type = splitOn(f[8], cs, 2);
  std::string ackType = std::string("ACK") + cs + std::string(type.size() > 1 ? type[1] : "");

  std::string ack(line.substr(0, kMinMshLength));
  for (std::string_view item : {f[4], f[3], f[2], f[5]}) {
    ack.append(item);
    ack.push_back(fs);
  }
  // The doubled separator after the time leaves MSH-8 empty.
  ack += msgNow() + fs + fs + ackType + fs + key::New(8) + fs;
  ack.append(f[10]);
  ack.push_back(fs);
  ack.append(f[11]);
  ack += '\n';
  ack += std::string("MSA") + fs + "AA" + fs;
  ack.append(f[9]);
  ack += '\n';
  return ack;
}

std::string msgNow() {
  platform::LocalTime now = platform::ToLocal(std::chrono::system_clock::now());
  // Twelve digits and the terminating null fit.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M", &now.tm);
  return text;
}

std::string toMllpReply(std::string_view startBytes, std::string_view endBytes, std::string_view text) {
  std::string framed;
  framed.reserve(startBytes.size() + text.size() + endBytes.size());
  framed.append(startBytes).append(text).append(endBytes);
  return framed;
}

}  // namespace mllp
