#include <algorithm>
#include <array>
#include <cstddef>

#include "mllp/journal/journal.h"

namespace mllp::journal {
namespace {

// A field this long is no header field a sender means; the line keeps its start, so that the
// journal holds no more of a peer's bytes than a header needs.
constexpr size_t kMaxFieldBytes = 256;

bool endsSegment(char c) { return c == '\r' || c == '\n'; }

// The MSH segment's text without its line end: the first segment that begins with "MSH".
std::string_view mshSegment(std::string_view message) {
  size_t start = 0;
  while (start < message.size()) {
    size_t end = start;
    while (end < message.size() && !endsSegment(message[end])) {
      ++end;
    }
    std::string_view segment = message.substr(start, end - start);
    if (segment.starts_with("MSH")) {
      return segment;
    }
    start = end + 1;
  }
  return {};
}

std::string bounded(std::string_view field) { return std::string(field.substr(0, kMaxFieldBytes)); }

}  // namespace

Header ReadHeader(std::string_view message) {
  std::string_view msh = mshSegment(message);
  if (msh.size() < 4) {
    return {};
  }
  // MSH-1 is the separator itself, so splitting at it gives MSH-2 as the first item after "MSH"
  // and MSH-n as item n - 1.
  const char separator = msh[3];
  constexpr size_t kLastWanted = 10;
  std::array<std::string_view, kLastWanted + 1> fields{};  // fields[n]: MSH-n
  size_t n = 2;
  size_t start = 4;
  while (n <= kLastWanted && start <= msh.size()) {
    size_t end = std::min(msh.find(separator, start), msh.size());
    fields[n++] = msh.substr(start, end - start);
    start = end + 1;
  }
  Header h;
  h.sendingApp = bounded(fields[3]);
  h.sendingFacility = bounded(fields[4]);
  h.receivingApp = bounded(fields[5]);
  h.receivingFacility = bounded(fields[6]);
  h.type = bounded(fields[9]);
  h.controlId = bounded(fields[10]);
  return h;
}

errs::Result<std::string> ReadMessageStart(platform::Disk& disk, const std::filesystem::path& file) {
  std::string start(kMessageStartBytes, '\0');
  auto [n, err] = disk.ReadRange(file, 0, start);
  if (err) {
    return {"", err};
  }
  start.resize(n);
  return {std::move(start), errs::Error()};
}

errs::Result<Header> ReadFileHeader(platform::Disk& disk, const std::filesystem::path& file) {
  auto [start, err] = ReadMessageStart(disk, file);
  return {err ? Header() : ReadHeader(start), err};
}

}  // namespace mllp::journal
