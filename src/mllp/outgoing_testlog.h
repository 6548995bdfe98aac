// Test support: catches the process-wide logger's lines for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/logwriter/logger.h"

namespace mllp {

// Only one may be in use at a time: a second one takes over the logger's output, and the end of
// either sets it to nullptr rather than to the previous sink.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<sink>()) { logger::SetOutput(sink_); }
  ~CapturedLog() { logger::SetOutput(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const {
    // Answers a copy made under the lock, so a test can go through the lines while other threads
    // still log.
    std::lock_guard<std::mutex> lk(sink_->lock);
    return sink_->lines;
  }
  // The lines holding `text`.
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  std::string All() const {
    std::string all;
    // Joined with nothing in between, so a search in the result can match across two lines; With
    // looks at each line alone.
    for (const std::string& line : Lines()) {
      all += line;
    }
    return all;
  }

 private:
  struct sink : logger::Output {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> lk(lock);
      lines.emplace_back(line);
    }
    mutable std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<sink> sink_;
};

}  // namespace mllp
