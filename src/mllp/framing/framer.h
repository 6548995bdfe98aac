// MLLP framing: splits the bytes of one connection into enveloped messages. The framer sees only
// bytes, never the socket, so the connection keeps whatever follows a message for the next one.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace mllp {

// The envelope in force for one message. Byte strings hold raw bytes.
struct FrameRules {
  std::string startBytes;     // only the first is compared; empty: the first byte received becomes it
  std::string endBytes;       // the first ends the text; at least one byte
  bool knowsEndBytes = true;  // false: learn the bytes that follow the first end byte
  // A longer text is refused (kTooLarge) as soon as its first byte past the bound arrives.
  std::size_t maxTextBytes = std::numeric_limits<std::size_t>::max();
};

enum class FrameStatus { kNeedMore, kMessage, kRefused, kTooLarge };

struct FrameResult {
  FrameStatus status;
  std::size_t consumed;  // bytes of the input that belong to this message
};

// One message's framing, fed in chunks: waiting for the start byte, then the text up to the first
// end byte, then the trailing end bytes. Refusals are logged here.
class Framer {
 public:
  explicit Framer(FrameRules rules);

  // Parses from the start of `data`. kNeedMore consumed all of it; kMessage, kRefused and
  // kTooLarge stop right after the message's last byte or the offending byte.
  FrameResult Feed(std::string_view data);

  // Whether the start byte of the message has been taken.
  bool Started() const { return state_ != State::kStart; }

  // After the first end byte a quiet or failed connection completes the message instead of
  // leaving it unfinished.
  bool InTrailer() const { return state_ == State::kTrailer; }
  // Ends the message while InTrailer(); the trailing bytes not yet seen are not waited for.
  void CompleteTrailer();

  // The text received so far (for kTooLarge: up to the bound, though textSize() counts on).
  std::size_t textSize() const { return textSize_; }
  // Hands the text over as one string, releasing the pieces as they are copied, so the whole text
  // is never held twice; one byte of room is left at the end for a closing line feed.
  std::string TakeText();
  // The envelope after this message, including what was learned from it.
  const FrameRules& rules() const { return rules_; }
  bool learnedStart() const { return learnedStart_; }
  bool learnedEnd() const { return learnedEnd_; }
  // Learning mode: the start byte, the text and the first end byte are logged as they arrived.
  bool learning() const { return !rules_.knowsEndBytes; }

 private:
  enum class State { kStart, kBody, kTrailer, kDone, kRefused, kTooLarge };

  void takeStart(char byte);
  // Appends text up to the first end byte; returns the position after what it took.
  std::size_t takeBody(std::string_view data, std::size_t pos);
  void takeTrailer(char byte);
  void appendText(std::string_view piece);

  FrameRules rules_;
  State state_ = State::kStart;
  // The text in pieces of about a mebibyte: growing one string would copy it at each doubling and
  // for a moment hold it twice. Most messages fit in the first.
  std::string first_;
  std::vector<std::string> more_;
  std::size_t textSize_ = 0;
  std::size_t trailerSeen_ = 0;
  bool learnedStart_ = false;
  bool learnedEnd_ = false;
};

// Bytes received but not yet framed. Framing consumes from an offset and the consumed front is
// dropped only when it is all of the buffer or the larger half of it, so many small messages in
// one read cost time linear in their bytes.
class ReadBuffer {
 public:
  std::string_view Pending() const { return std::string_view(bytes_).substr(pos_); }
  bool Empty() const { return pos_ == bytes_.size(); }
  void Consume(std::size_t n);
  // Room for `n` more bytes at the end; Commit then keeps the first `got` of them.
  char* Prepare(std::size_t n);
  void Commit(std::size_t got);

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t prepared_ = 0;
};

}  // namespace mllp
