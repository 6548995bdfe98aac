// The message journal: a line for every step of a message's way through the relay (stored,
// delivered, failed, held, released), so that an operator can tell where a message went long
// after its queue file is gone. Lines go into daily files under <root>/journal/.
//
// A line holds the step, its time, the port and the queue file, and from the message itself only
// the MSH fields of Header: never a patient's data, never the content. The queue stays the truth:
// journal lines are written off the acknowledgement's path and flushed with the logs, so a power
// cut may lose the last ones, and a journal that cannot be written never stops receiving or
// delivery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp::journal {

// The MSH fields a journal line may hold.
struct Header {
  std::string controlId;          // MSH-10
  std::string type;               // MSH-9
  std::string sendingApp;         // MSH-3
  std::string sendingFacility;    // MSH-4
  std::string receivingApp;       // MSH-5
  std::string receivingFacility;  // MSH-6
};

// The Header of a message's MSH segment, with the separators its MSH-1 and MSH-2 declare; fields
// that are absent (or a message without an MSH segment) give empty texts.
Header ReadHeader(std::string_view message);

// How much of a message ReadMessageStart reads: far beyond any header segment a sender writes (each
// field the journal keeps is cut short anyway).
inline constexpr size_t kMessageStartBytes = size_t{64} << 10;

// The first kMessageStartBytes of the message stored in `file`: the whole of a message shorter than
// that, and of any message enough for its header (the MSH segment leads every message), so that a
// large message is not read whole for it.
errs::Result<std::string> ReadMessageStart(platform::Disk& disk, const std::filesystem::path& file);

// The Header of the message stored in `file`, from ReadMessageStart.
errs::Result<Header> ReadFileHeader(platform::Disk& disk, const std::filesystem::path& file);

// A message on the disk under its msg name and acknowledged.
struct Stored {
  std::string port;  // the port directory's name, "port2575"
  std::string peer;  // the sender's address and port, "10.1.2.3:50123"
  std::string file;  // under the port's files directory, "batch000000007/msg000000042"
  int64_t bytes = 0;
  Header header;
};

// Accepted by the server, its queue file deleted (or left for deletion).
struct Delivered {
  std::string port;
  std::string file;
  std::string controlId;
  int64_t answerMs = 0;  // how long the server took to answer the save
};

// A delivery attempt that failed; the message stays queued.
struct Failed {
  std::string port;
  std::string file;
  std::string controlId;
  std::string error;    // the text as logged
  int64_t attempt = 0;  // 1 for the first failure of this file since the relay started
};

// Set aside by an operator (into the port's held directory), or put back into the queue.
struct Held {
  std::string port;
  std::string file;
  std::string controlId;
};
struct Released {
  std::string port;
  std::string file;
  std::string controlId;
};

using Event = std::variant<Stored, Delivered, Failed, Held, Released>;

// Where the relay's tasks record events.
class Journal {
 public:
  virtual ~Journal() = default;
  // Takes the time now and queues the line; never blocks on the disk and never fails its caller.
  virtual void Record(Event event) = 0;
};

// The journal directory of a relay root.
std::filesystem::path JournalDir(const std::filesystem::path& root);

// For a command that runs beside the relay (hold, release): appends the event's line to today's
// file at once, as one write, so that it never interleaves with the relay's own lines.
errs::Error AppendNow(platform::Disk& disk, const std::filesystem::path& root, const Event& event);

}  // namespace mllp::journal
