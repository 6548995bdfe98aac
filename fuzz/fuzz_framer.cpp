// The framer fed in random chunks with a random envelope: whatever the chunks, it must frame the
// same messages as when fed the whole input at once, and never consume more than it was given.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mllp/framing/framer.h"

namespace {

struct Framed {
  mllp::FrameStatus status;
  std::string text;
};

// Frames messages from `data` until it runs out or a message is refused; chunk sizes come from
// `cuts` in turn (0 means everything at once).
std::vector<Framed> frameAll(std::string_view data, const mllp::FrameRules& first, const std::vector<uint8_t>& cuts) {
  std::vector<Framed> out;
  mllp::ReadBuffer buf;
  mllp::FrameRules rules = first;
  mllp::Framer framer(rules);
  std::size_t given = 0;
  for (std::size_t turn = 0; given < data.size() || !buf.Empty(); ++turn) {
    if (given < data.size()) {
      std::size_t n = cuts.empty() || cuts[turn % cuts.size()] == 0 ? data.size() - given : cuts[turn % cuts.size()];
      n = std::min(n, data.size() - given);
      std::memcpy(buf.Prepare(n), data.data() + given, n);
      buf.Commit(n);
      given += n;
    }
    std::string_view pending = buf.Pending();
    mllp::FrameResult r = framer.Feed(pending);
    fuzz::check(r.consumed <= pending.size(), "consumed more than given");
    fuzz::check(r.status != mllp::FrameStatus::kNeedMore || r.consumed == pending.size(), "need more, bytes left");
    buf.Consume(r.consumed);
    if (r.status == mllp::FrameStatus::kNeedMore) {
      continue;
    }
    std::size_t size = framer.textSize();
    std::string text = framer.TakeText();
    fuzz::check(r.status == mllp::FrameStatus::kTooLarge || text.size() == size, "text size");
    fuzz::check(text.size() <= rules.maxTextBytes, "text over the bound");
    out.push_back({r.status, std::move(text)});
    if (r.status != mllp::FrameStatus::kMessage) {
      break;
    }
    rules = framer.rules();
    rules.knowsEndBytes = true;
    framer = mllp::Framer(rules);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

// Input: one byte of envelope choices, one byte giving the number of chunk sizes, the sizes, then
// the bytes on the wire.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint8_t choice = data[0];
  const std::size_t cutCount = std::min<std::size_t>(data[1] % 16, size - 2);
  std::vector<uint8_t> cuts(data + 2, data + 2 + cutCount);
  std::string_view wire(reinterpret_cast<const char*>(data) + 2 + cutCount, size - 2 - cutCount);

  mllp::FrameRules rules;
  rules.startBytes = (choice & 1) ? "" : "\x0b";
  rules.endBytes = std::string("\x1c\r\n").substr(0, 1 + (choice >> 1) % 3);
  rules.knowsEndBytes = (choice & 8) == 0;
  if (choice & 16) {
    rules.maxTextBytes = choice >> 5;
  }
  std::vector<Framed> whole = frameAll(wire, rules, {});
  std::vector<Framed> chunked = frameAll(wire, rules, cuts);
  fuzz::check(whole.size() == chunked.size(), "message count depends on the chunks");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    fuzz::check(whole[i].status == chunked[i].status, "outcome depends on the chunks");
    fuzz::check(whole[i].text == chunked[i].text, "text depends on the chunks");
  }
  return 0;
}
