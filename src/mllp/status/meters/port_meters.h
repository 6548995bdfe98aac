// One port's live counts, kept where they happen: on the connection tasks, which must never wait
// for anything to count a message. Each count is a relaxed atomic that only ever grows; readers
// (the metrics page) take a value at a time, so two counts read together may be a message apart.
// A message post to a task per event would cost a lock and a wake-up on the ACK path; an atomic
// add costs a few nanoseconds and needs no owner.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mllp {

// Why a message was not acknowledged.
enum class Refusal : std::size_t { kMalformed, kTooLarge, kIncomplete, kNotStored };
inline constexpr std::array<std::string_view, 4> kRefusalNames{"malformed", "too_large", "incomplete", "not_stored"};

using Count = std::atomic<uint64_t>;

inline void Tally(Count& count, uint64_t n = 1) { count.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t Read(const Count& count) { return count.load(std::memory_order_relaxed); }

// Seconds from a message's first byte to its ACK sent, in fixed buckets.
class LatencyHistogram {
 public:
  // Upper bounds in seconds; one more bucket takes everything slower.
  static constexpr std::array<double, 13> kBounds{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                  0.1,    0.2,   0.5,   1,     2,    5};
  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> counts{};  // per bucket, not cumulative; the last is +Inf
    double sumSeconds = 0;
  };

  void Observe(std::chrono::steady_clock::duration took);
  Snapshot Take() const;

 private:
  std::array<Count, kBounds.size() + 1> counts_{};
  Count sumNanos_{0};
};

// Told of each refusal and failed handshake by name ("too_large", "tls_handshake"); these are rare,
// so it may post to a task. Called on the connection's thread.
using TroubleSink = std::function<void(std::string_view what)>;

struct PortMeters {
  explicit PortMeters(std::string portLabel, TroubleSink trouble = nullptr)
      : port(std::move(portLabel)), trouble_(std::move(trouble)) {}
  PortMeters(const PortMeters&) = delete;
  PortMeters& operator=(const PortMeters&) = delete;

  const std::string port;  // the label: the port's number as text
  Count received{0};       // whole messages read
  Count stored{0};
  Count acknowledged{0};
  Count bytesReceived{0};
  std::array<Count, kRefusalNames.size()> refused{};
  Count connectionsAccepted{0};
  Count connectionsClosed{0};
  Count connectionsRefused{0};    // turned away at the connection cap
  Count connectionsDisplaced{0};  // closed to make room for a new one
  Count tlsHandshakes{0};
  Count tlsFailures{0};
  LatencyHistogram ackLatency;

  void Refused(Refusal why) {
    Tally(refused[static_cast<std::size_t>(why)]);
    tell(kRefusalNames[static_cast<std::size_t>(why)]);
  }
  void Handshake(bool ok) {
    Tally(ok ? tlsHandshakes : tlsFailures);
    if (!ok) {
      tell("tls_handshake");
    }
  }

 private:
  void tell(std::string_view what) const {
    if (trouble_) {
      trouble_(what);
    }
  }

  const TroubleSink trouble_;
};

}  // namespace mllp
