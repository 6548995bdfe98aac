// MLLP framing: splits the bytes of one connection into enveloped messages. The framer sees only
// bytes, never the socket, so the connection keeps whatever follows a message for the next one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mllp {

// The envelope in force for one message. Byte strings hold raw bytes.
struct FrameRules {
  std::string startBytes;     // only the first is compared; empty: the first byte received becomes it
  std::string endBytes;       // the first ends the text; at least one byte
  bool knowsEndBytes = true;  // false: learn the bytes that follow the first end byte
};

enum class FrameStatus { kNeedMore, kMessage, kRefused };

struct FrameResult {
  FrameStatus status;
  std::size_t consumed;  // bytes of the input that belong to this message
};

// One message's framing, fed in chunks: waiting for the start byte, then the text up to the first
// end byte, then the trailing end bytes. Refusals are logged here.
class Framer {
 public:
  explicit Framer(FrameRules rules);

  // Parses from the start of `data`. kNeedMore consumed all of it; kMessage and kRefused stop
  // right after the message's last byte or the offending byte.
  FrameResult Feed(std::string_view data);

  // After the first end byte a quiet or failed connection completes the message instead of
  // leaving it unfinished.
  bool InTrailer() const { return state_ == State::kTrailer; }
  // Ends the message while InTrailer(); the trailing bytes not yet seen are not waited for.
  void CompleteTrailer();

  const std::string& text() const { return text_; }
  // The envelope after this message, including what was learned from it.
  const FrameRules& rules() const { return rules_; }
  bool learnedStart() const { return learnedStart_; }
  bool learnedEnd() const { return learnedEnd_; }
  // In learning mode: the start byte, the text and the first end byte as they arrived.
  const std::string& exampleBytes() const { return example_; }

 private:
  enum class State { kStart, kBody, kTrailer, kDone, kRefused };

  void takeStart(char byte);
  // Appends text up to the first end byte; returns the position after what it took.
  std::size_t takeBody(std::string_view data, std::size_t pos);
  void takeTrailer(char byte);

  FrameRules rules_;
  State state_ = State::kStart;
  std::string text_;
  std::size_t trailerSeen_ = 0;
  bool learnedStart_ = false;
  bool learnedEnd_ = false;
  std::string example_;
};

}  // namespace mllp
