#include "mllp/framing/framer.h"

#include <algorithm>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/framing/quote.h"

namespace mllp {
namespace {

// While learning, the byte after the first end byte must be the second byte of the default envelope.
constexpr char kLearnedSecondEndByte = 13;
constexpr std::size_t kTextPiece = 1 << 20;
// Below this a consumed front is kept: moving the rest would cost more than the room is worth.
constexpr std::size_t kCompactFrom = 64 * 1024;

}  // namespace

Framer::Framer(FrameRules rules) : rules_(std::move(rules)) {}

FrameResult Framer::Feed(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size() && (state_ == State::kStart || state_ == State::kBody || state_ == State::kTrailer)) {
    if (state_ == State::kStart) {
      takeStart(data[pos++]);
    } else if (state_ == State::kBody) {
      pos = takeBody(data, pos);
    } else {
      takeTrailer(data[pos++]);
    }
  }
  switch (state_) {
    case State::kDone:
      return {FrameStatus::kMessage, pos};
    case State::kRefused:
      return {FrameStatus::kRefused, pos};
    case State::kTooLarge:
      return {FrameStatus::kTooLarge, pos};
    default:
      return {FrameStatus::kNeedMore, pos};
  }
}

std::size_t Framer::takeBody(std::string_view data, std::size_t pos) {
  std::size_t end = data.find(rules_.endBytes[0], pos);
  if (end == std::string_view::npos) {
    end = data.size();
  } else {
    bool trailerFollows = !rules_.knowsEndBytes || rules_.endBytes.size() > 1;
    state_ = trailerFollows ? State::kTrailer : State::kDone;
  }
  std::size_t room = rules_.maxTextBytes - textSize_;
  if (end - pos > room) {
    appendText(data.substr(pos, room));
    textSize_ += end - pos - room;
    state_ = State::kTooLarge;
    return pos + room + 1;
  }
  appendText(data.substr(pos, end - pos));
  return state_ == State::kBody ? end : end + 1;
}

// No piece grows past kTextPiece, however much one read hands over: TakeText copies each piece
// into the whole text while the piece still exists, so a larger piece would briefly cost its size
// twice.
void Framer::appendText(std::string_view piece) {
  textSize_ += piece.size();
  while (!piece.empty()) {
    std::string* into = more_.empty() ? &first_ : &more_.back();
    if (into->size() >= kTextPiece) {
      into = &more_.emplace_back();
    }
    const std::size_t take = std::min(piece.size(), kTextPiece - into->size());
    into->append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
}

std::string Framer::TakeText() {
  std::string text = std::move(first_);
  if (!more_.empty()) {
    std::string whole;
    whole.reserve(textSize_ + 1);
    whole.append(text);
    std::string().swap(text);
    for (std::string& piece : more_) {
      whole.append(piece);
      std::string().swap(piece);
    }
    more_.clear();
    text = std::move(whole);
  }
  text.reserve(textSize_ + 1);
  return text;
}

void Framer::CompleteTrailer() {
  if (state_ == State::kTrailer) {
    state_ = State::kDone;
  }
}

void Framer::takeStart(char byte) {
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
    if (trailerSeen_ + 1 >= rules_.endBytes.size()) {
      state_ = State::kDone;
    }
    return;
  }
  if (trailerSeen_ == 1) {
    if (byte != kLearnedSecondEndByte) {
      logger::Log("whjjdf", "Invalid mllp envelope:", static_cast<int>(static_cast<unsigned char>(byte)),
                  quoteBytes(std::string_view(&byte, 1)));
      state_ = State::kRefused;
    }
    return;
  }
  rules_.endBytes.push_back(byte);
  learnedEnd_ = true;
  state_ = State::kDone;
}

void ReadBuffer::Consume(std::size_t n) {
  pos_ += n;
  if (pos_ == bytes_.size()) {
    // The room of a large read goes back rather than stay with a connection that may idle for long.
    if (bytes_.capacity() > kCompactFrom) {
      std::string().swap(bytes_);
    } else {
      bytes_.clear();
    }
    pos_ = 0;
  } else if (pos_ >= kCompactFrom && pos_ >= bytes_.size() - pos_) {
    bytes_.erase(0, pos_);
    pos_ = 0;
  }
}

char* ReadBuffer::Prepare(std::size_t n) {
  prepared_ = bytes_.size();
  bytes_.resize(prepared_ + n);
  return bytes_.data() + prepared_;
}

void ReadBuffer::Commit(std::size_t got) { bytes_.resize(prepared_ + got); }

}  // namespace mllp
