#include "mllp/relay_parts.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "cloud/logwriter/logwriter.h"
#include "mllp/incoming/batcher.h"
#include "mllp/outgoing/uploader.h"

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

// For the whole-program tests only: KS_HL7SOCKET_UPLOAD_TICK_MS, a whole number of milliseconds
// from 1 to one day, replaces the upload period of 10 s. Anything else keeps the real period.
std::optional<std::chrono::milliseconds> uploadTickFromEnvironment() {
  const char* text = std::getenv("KS_HL7SOCKET_UPLOAD_TICK_MS");
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 1 || ms > 24LL * 3600 * 1000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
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
    UploaderOptions options;
    if (auto tick = uploadTickFromEnvironment()) {
      logger::Log("tq8kzv", "upload period set by KS_HL7SOCKET_UPLOAD_TICK_MS (for tests only) to", tick->count(),
                  "ms");
      options.tick = *tick;
    }
    keepForever(std::shared_ptr<Uploader>(NewUploader(root, std::move(options))));
  }
};

}  // namespace

std::unique_ptr<RelayParts> NewRelayParts() { return std::make_unique<RealRelayParts>(); }

}  // namespace mllp
