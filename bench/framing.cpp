// The reader's framing of many small messages that arrive in one read: 1 MiB of back-to-back
// 4-byte frames, framed one after the other from the connection's buffer. Prints the time taken
// for 1 MiB and for 4 MiB, whose ratio shows whether the cost is linear in the bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "mllp/framing/framer.h"

namespace {

double frameAll(std::size_t bytes) {
  std::string frames;
  while (frames.size() + 4 <= bytes) {
    frames += "\x0bM\x1c\r";
  }
  mllp::ReadBuffer buf;
  std::memcpy(buf.Prepare(frames.size()), frames.data(), frames.size());
  buf.Commit(frames.size());
  const mllp::FrameRules rules{"\x0b", "\x1c\r", true};
  std::size_t messages = 0;
  auto start = std::chrono::steady_clock::now();
  while (!buf.Empty()) {
    mllp::Framer framer(rules);
    mllp::FrameResult r = framer.Feed(buf.Pending());
    buf.Consume(r.consumed);
    messages += r.status == mllp::FrameStatus::kMessage && framer.TakeText() == "M";
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (messages != frames.size() / 4) {
    std::fprintf(stderr, "framed %zu of %zu messages\n", messages, frames.size() / 4);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  double one = frameAll(1 << 20);
  double four = frameAll(4 << 20);
  std::printf("framing 1 MiB of 4-byte frames: %.1f ms (target <= 20 ms); 4 MiB: %.1f ms (%.1fx)\n", one, four,
              four / one);
}
