// The request queue of a task that owns its state alone: any thread posts, the task takes.
// Posting never waits. Once shut, the mailbox refuses later posts (handing each to the refusal
// handler, so no caller waits for an answer that will not come); what was posted before stays
// for the task to take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace mailbox {

template <typename T>
class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Refusal = std::function<void(T&)>;

  explicit Mailbox(Refusal refuse = {}) : refuse_(std::move(refuse)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void Post(T item) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!shut_) {
        items_.push_back(std::move(item));
        // Notified under the lock: a taker woken by this post may destroy the mailbox at once.
        ready_.notify_one();
        return;
      }
    }
    if (refuse_) {
      refuse_(item);
    }
  }

  // The next item; nothing once the mailbox is shut and empty.
  std::optional<T> Take() { return TakeUntil(Clock::time_point::max()); }

  // The next item; nothing at `deadline`, or once the mailbox is shut and empty.
  std::optional<T> TakeUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!waitUntil(hold, deadline) || items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for an item, then takes every item waiting, in order; empty only once the mailbox is
  // shut and empty. For up to `look` the taker looks again and again, yielding the processor in
  // between, before it sleeps: an item that comes that soon is taken without waking a thread.
  std::deque<T> TakeAll(std::chrono::microseconds look = {}) {
    std::unique_lock<std::mutex> hold(mu_);
    const auto lookEnd = Clock::now() + look;
    while (!shut_ && items_.empty() && Clock::now() < lookEnd) {
      hold.unlock();
      std::this_thread::yield();
      hold.lock();
    }
    waitUntil(hold, Clock::time_point::max());
    std::deque<T> all;
    all.swap(items_);
    return all;
  }

  void Shut() {
    std::lock_guard<std::mutex> hold(mu_);
    shut_ = true;
    ready_.notify_all();
  }

 private:
  bool waitUntil(std::unique_lock<std::mutex>& hold, Clock::time_point deadline) {
    auto ready = [this] { return shut_ || !items_.empty(); };
    if (deadline == Clock::time_point::max()) {
      ready_.wait(hold, ready);
      return true;
    }
    return ready_.wait_until(hold, deadline, ready);
  }

  const Refusal refuse_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool shut_ = false;
};

}  // namespace mailbox
