// One port's batching task, which stores the port's messages in its on-disk queue one group at a
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cloud/ezjson/ezjson.h"
#include "cloud/mailbox/mailbox.h"
#include "mllp/incoming/receive_options.h"

namespace mllp {

// One message on its way to the batcher.
struct SocketMsg {
  std::string Msg;
  // Called once, on the batching task's thread, with "Okay" or an error text.
  std::function<void(std::string)> Reply;
  // Who sent it, "10.1.2.3:50123", for the journal.
  std::string peer;
};

class MessageBatcher {
 public:
  // Starts the batching task.
  MessageBatcher(std::filesystem::path batchPath, ReceiveOptions options);
  // Lets the batching task end once it has answered what it holds.
  ~MessageBatcher();
  MessageBatcher(const MessageBatcher&) = delete;
  MessageBatcher& operator=(const MessageBatcher&) = delete;

  // Hands a message to the batching task; never blocks.
  void Submit(SocketMsg msg);

  int64_t PortFromName() const;
  const std::filesystem::path& batchPath() const { return batchPath_; }
  const ReceiveOptions& options() const { return options_; }

 private:
  // What the connection tasks and the batching task share: the queue alone.
  using Mailbox = mailbox::Mailbox<SocketMsg>;

  static void spin(std::filesystem::path batchPath, ReceiveOptions options, std::shared_ptr<Mailbox> mailbox);

  const std::filesystem::path batchPath_;
  const ReceiveOptions options_;
  std::shared_ptr<Mailbox> mailbox_;
};

// A batcher for the port directory `batchPath`; its batching task starts with it.
std::shared_ptr<MessageBatcher> NewMsgBatcher(std::filesystem::path batchPath, ReceiveOptions options = {});

}  // namespace mllp
