#include "mllp/incoming/batcher.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "mllp/store/queue_writer.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/settings_keys.h"

namespace mllp {
namespace {

// How long the batcher looks for more messages after a group before it sleeps. A lone sender's next
// message comes about one network round trip after its ACK; waking the batcher for it would add tens
// of microseconds to every message.
constexpr std::chrono::microseconds kLookBeforeSleep{200};

// A line for each message of the group that is stored (and so has a file name).
void journalStored(journal::Journal& journal, const std::string& port, const std::deque<SocketMsg>& group,
                   const std::vector<std::string>& texts, const std::vector<std::string>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].empty()) {
      journal.Record(journal::Stored{port, group[i].peer, files[i], static_cast<int64_t>(texts[i].size()),
                                     journal::ReadHeader(texts[i])});
    }
  }
}

}  // namespace

MessageBatcher::MessageBatcher(std::filesystem::path batchPath, ReceiveOptions options)
    : batchPath_(std::move(batchPath)),
      options_(options),
      // A message that comes after the batcher has gone is answered, never left waiting.
      mailbox_(std::make_shared<Mailbox>([](SocketMsg& late) { late.Reply("the port's batcher has stopped"); })) {
  std::thread(&MessageBatcher::spin, batchPath_, options_, mailbox_).detach();
}

MessageBatcher::~MessageBatcher() { mailbox_->Shut(); }

void MessageBatcher::Submit(SocketMsg msg) { mailbox_->Post(std::move(msg)); }

int64_t MessageBatcher::PortFromName() const { return mllp::PortFromName(batchPath_); }

// Takes every message already waiting as one group, so concurrent senders share the disk flushes;
// each group is written in arrival order and answered only once it is on the disk.
void MessageBatcher::spin(std::filesystem::path batchPath, ReceiveOptions options, std::shared_ptr<Mailbox> mailbox) {
  const std::string portName = batchPath.filename().string();
  BatchWriter writer(*options.disk, std::move(batchPath), {.flushEachFile = [options] {
                                              return settings::Boolean(options.store().GetMap(), settings::kFlushEachFile);
                                            }});
  for (;;) {
    std::deque<SocketMsg> group = mailbox->TakeAll(kLookBeforeSleep);
    if (group.empty()) {
      return;
    }
    std::vector<std::string> texts;
    for (SocketMsg& msg : group) {
      texts.push_back(std::move(msg.Msg));
    }
    std::vector<std::string> answers;
    std::vector<std::string> files;
    try {
      answers = writer.WriteGroup(texts, &files);
    } catch (const std::exception& e) {
      logger::Log("lkjgne", "exception in f", e.what());
      answers.assign(group.size(), std::string("lkjgne: ") + e.what());
    }
    const int64_t okay = std::count(answers.begin(), answers.end(), kStoredOkay);
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i].Reply(std::move(answers[i]));
    }
    // Told after the answers, so waking the counting task never delays an ACK.
    if (options.stored) {
      options.stored(okay);
    }
    if (options.journal) {
      journalStored(*options.journal, portName, group, texts, files);
    }
  }
}

std::shared_ptr<MessageBatcher> NewMsgBatcher(std::filesystem::path batchPath, ReceiveOptions options) {
  return std::make_shared<MessageBatcher>(std::move(batchPath), options);
}

}  // namespace mllp
