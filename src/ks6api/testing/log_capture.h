// Test support: collects the process-wide logger's lines while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/logwriter/logger.h"

namespace ks6api_testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logger::SetOutput(sink_); }
  ~LogCapture() { logger::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its time stamp ("2024/05/01 13:45:07 ") and line end.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(sink_->lock);
    return sink_->lines;
  }

 private:
  struct Sink : logger::Output {
    void Write(std::string_view line) override {
      std::string text(line.size() > 20 ? line.substr(20) : line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
      }
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(text);
    }
    mutable std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace ks6api_testing
