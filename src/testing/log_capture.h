// Test support: collects the process-wide logger's lines while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/logwriter/logger.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logger::SetOutput(sink_); }
  ~LogCapture() { logger::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, as the logger wrote them.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(sink_->lock);
    return sink_->lines;
  }
  // The lines so far, each without its time stamp ("2024/05/01 13:45:07 ") and line end.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : Lines()) {
      std::string text = line.size() > 20 ? line.substr(20) : line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
      }
      texts.push_back(text);
    }
    return texts;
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
    for (const std::string& line : Lines()) {
      all += line;
    }
    return all;
  }

 private:
  struct Sink : logger::Output {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> hold(lock);
      lines.emplace_back(line);
    }
    mutable std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
