/*
 * Moves one message through start, body and trailer, keeping its place between calls to Feed, so
 * the message may arrive split at any byte. Bytes past its end are left to the caller, as the
 * consumed count tells. While the end bytes are being learned, its own copy of the rules may grow.
 */
#include "mllp/incoming/framer.h"

#include <utility>

#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

// While learning, the byte after the first end byte must be the second byte of the default envelope.
constexpr char kLearnedSecondEndByte = 13;

}  // namespace

Framer::Framer(FrameRules rules) : rules_(std::move(rules)) {}

FrameResult Framer::Feed(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size() && state_ != State::kDone && state_ != State::kRefused) {
    if (state_ == State::kStart) {
      takeStart(data[pos++]);
    } else if (state_ == State::kBody) {
      pos = takeBody(data, pos);
    } else {
      takeTrailer(data[pos++]);
    }
  }
  // The result comes from the state alone, so an empty feed after CompleteTrailer reports the
  // message with nothing consumed.
  switch (state_) {
    case State::kDone:
      return {FrameStatus::kMessage, pos};
    case State::kRefused:
      return {FrameStatus::kRefused, pos};
    default:
      return {FrameStatus::kNeedMore, pos};
  }
}

std::size_t Framer::takeBody(std::string_view data, std::size_t pos) {
  std::size_t end = data.find(rules_.endBytes[0], pos);
  if (end == std::string_view::npos) {
    end = data.size();
  } else {
    // A known single end byte finishes the message here; while learning, at least one more byte
    // must be judged.
    bool trailerFollows = !rules_.knowsEndBytes || rules_.endBytes.size() > 1;
    state_ = trailerFollows ? State::kTrailer : State::kDone;
  }
  text_.append(data.substr(pos, end - pos));
  // The end byte is consumed but kept out of the text; without one, all the input was text.
  std::size_t next = state_ == State::kBody ? end : end + 1;
  if (!rules_.knowsEndBytes) {
    example_.append(data.substr(pos, next - pos));
  }
  return next;
}

void Framer::CompleteTrailer() {
  if (state_ == State::kTrailer) {
    state_ = State::kDone;
  }
}

void Framer::takeStart(char byte) {
  if (!rules_.knowsEndBytes) {
    example_.push_back(byte);
  }
  if (rules_.startBytes.empty()) {
    rules_.startBytes.assign(1, byte);
    learnedStart_ = true;
  }
  if (byte != rules_.startBytes[0]) {
    logger::Log("cjjfd6", "mllp msg must start with char 11");
    state_ = State::kRefused;
    return;
  }
  state_ = State::kBody;
}

void Framer::takeTrailer(char byte) {
  ++trailerSeen_;
  if (rules_.knowsEndBytes) {
    // The added 1 is the end byte takeBody took: with two end bytes, the first trailing byte gives
    // 1 + 1 >= 2.
    if (trailerSeen_ + 1 >= rules_.endBytes.size()) {
      state_ = State::kDone;
    }
    return;
  }
  if (trailerSeen_ == 1) {
    if (byte != kLearnedSecondEndByte) {
      logger::Log("whjjdf", "Invalid mllp envelope:", static_cast<int>(static_cast<unsigned char>(byte)),
                  std::string(1, byte));
      state_ = State::kRefused;
    }
    return;
  }
  // The second trailing byte is taken whatever its value and becomes a further end byte.
  rules_.endBytes.push_back(byte);
  learnedEnd_ = true;
  state_ = State::kDone;
}

}  // namespace mllp
