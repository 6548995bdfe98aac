// The hold and release commands: an operator sets a queued message aside, so that its port's
// delivery goes on with the next one, and later puts it back at its place in the queue
// (store/queue_hold.h). Both wait for the port's lock, so they are safe beside a running relay,
// and both write their journal line. Nothing is ever held except by these commands.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "mllp/journal/journal.h"
#include "mllp/store/queue_hold.h"
#include "platform/disk.h"

namespace ks_hl7socket {

struct HoldEnv {
  std::filesystem::path root;  // the relay root
  platform::Disk& disk;
  mllp::PortLocking locking;
  // Appends the journal line of a move at once (journal::AppendNow). A failure is reported; the
  // move stands.
  std::function<errs::Error(const mllp::journal::Event&)> journal;
};

// This machine's relay through `disk`, and the system's locks; a busy port is waited for 30 s.
HoldEnv RealHoldEnv(const std::filesystem::path& root, platform::Disk& disk);

// `port`: "2575" or "port2575". `file`: "batchNNNNNNNNN/msgNNNNNNNNN", or "msgNNNNNNNNN" when only
// one batch has it. Each prints what it moved, or why not, as text or one JSON line; 0 when
// everything asked was done, 1 otherwise.
int HoldCommand(const HoldEnv& env, std::string_view port, std::string_view file, bool json, std::ostream& out);
// `file` may also be "--all": every held message of the port, in name order.
int ReleaseCommand(const HoldEnv& env, std::string_view port, std::string_view file, bool json, std::ostream& out);

}  // namespace ks_hl7socket
