// A journal for tests: keeps every event recorded, in order, for the test to read.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "mllp/journal/journal.h"

namespace mllp::journal::testing {

class RecordingJournal : public Journal {
 public:
  void Record(Event event) override {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(std::move(event));
  }

  // A copy of the events recorded so far: tasks may still be recording on their own threads.
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }

  // The recorded events of one kind, in order.
  template <class E>
  std::vector<E> Of() const {
    std::vector<E> found;
    for (const Event& e : Events()) {
      if (const E* one = std::get_if<E>(&e)) {
        found.push_back(*one);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace mllp::journal::testing
