/*
 * Stamps each line and passes it, under one lock, to the output set last, or to standard error
 * when there is none. The lock and the output are function-local statics, built on first use, so
 * other static initialisers can already log.
 */
#include "cloud/logwriter/logger.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/textout.h"

namespace logger {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<Output>& Current() {
  static std::shared_ptr<Output> out;
  return out;
}

}  // namespace

void SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard<std::mutex> hold(Lock());
  Current() = std::move(out);
}

bool Flush(std::chrono::milliseconds limit) {
  // The copy keeps the output alive if SetOutput replaces it, and lets other threads log during
  // the wait.
  std::shared_ptr<Output> out;
  {
    std::lock_guard<std::mutex> hold(Lock());
    out = Current();
  }
  if (!out) {
    return true;
  }
  // Shared with the thread, so the promise still exists when the wait times out and this call
  // returns first.
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  // Left running if it outlasts the limit: the process is about to end anyway.
  std::thread([out, flushed] {
    out->Flush();
    flushed->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
  platform::LocalTime lt = platform::ToLocal(when);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return stamp;
}

void Line(std::string_view text) {
  std::string line = Timestamp();
  line.append(" ").append(text).append("\n");
  std::lock_guard<std::mutex> hold(Lock());
  if (Current()) {
    Current()->Write(line);
  } else {
    platform::WriteText(platform::TextStream::kErr, line);
  }
}

}  // namespace logger
