// A message's MSH header read for the journal, and the line written from it: whatever the message
// (separators, lengths, bytes), the header is read without fault, its line is one line, and that
// line reads back as the event written. Any input read as a line is refused or read, never a fault.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "mllp/journal/journal.h"
#include "mllp/journal/journal_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quietLogger(), true);
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)mllp::journal::DecodeLine(input);

  const mllp::journal::Header header = mllp::journal::ReadHeader(input);
  const mllp::journal::Stored stored{"port2575", std::string(input.substr(0, 40)), "batch000000001/msg000000001",
                                     static_cast<int64_t>(size), header};
  const std::string line = mllp::journal::EncodeLine(std::chrono::system_clock::time_point{}, stored);
  fuzz::check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "one line per event");
  auto [read, err] = mllp::journal::DecodeLine(line);
  fuzz::check(!err, "a written line reads back");
  const auto* back = std::get_if<mllp::journal::Stored>(&read.event);
  fuzz::check(back != nullptr && back->port == stored.port && back->file == stored.file && back->bytes == stored.bytes,
              "the line read back is the event written");
  return 0;
}
