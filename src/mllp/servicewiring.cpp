#include <memory>
#include <mutex>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "cloud/logwriter/logwriter.h"
#include "mllp/batcher.h"
#include "mllp/service.h"
#include "mllp/uploader.h"

namespace mllp {
namespace {

// The batchers and the uploader have no stop of their own: they serve until the process ends,
// whatever becomes of the relay object that started them.
void keepForever(std::shared_ptr<void> part) {
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> hold(lock);
  kept->push_back(std::move(part));
}

class RealRelayParts : public RelayParts {
 public:
  void UseLogWriter(const std::filesystem::path& dir, const std::string& prefix, bool echo,
                    const std::string& header) override {
    logger::SetOutput(logwriter::LoggerOutput(logwriter::NewLogWriter(dir, prefix, echo, header)));
  }

  void ServePort(const std::filesystem::path& portDir) override {
    std::shared_ptr<MessageBatcher> batcher = NewMsgBatcher(portDir);
    batcher->Listen();
    keepForever(std::move(batcher));
  }

  void StartUploader(const std::filesystem::path& root) override {
    keepForever(std::shared_ptr<Uploader>(NewUploader(root)));
  }
};

}  // namespace

std::unique_ptr<RelayParts> NewRelayParts() { return std::make_unique<RealRelayParts>(); }

}  // namespace mllp
