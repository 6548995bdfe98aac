// The relay as one object that the service host starts once and stops at most once. Starting lays
// out the relay root beside the program, sends the log to the rolling log writer, serves one TCP
// port per port directory and starts the uploader; a relay task then waits to be told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "mllp/relay_parts.h"

namespace mllp {

// What the service body needs of the relay.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct MllpServiceOptions {
  std::chrono::steady_clock::duration startWait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration stopWait = std::chrono::seconds(7);
  std::chrono::steady_clock::duration stopPoll = std::chrono::seconds(5);
  // The relay root; read when the relay task starts.
  std::function<std::filesystem::path()> root;
  // nullptr: NewRelayParts().
  std::shared_ptr<RelayParts> parts;
  // Ends the process with the message; the relay task ends if it returns (tests only).
  std::function<void(std::string_view)> fatal;
};

class MllpService : public Relay {
 public:
  explicit MllpService(MllpServiceOptions options);
  // Asks the relay task to stop and waits for it. The relay's own object lives until the process ends.
  ~MllpService() override;
  MllpService(const MllpService&) = delete;
  MllpService& operator=(const MllpService&) = delete;

  // Starts the relay task, then returns after one start wait whatever the task is doing.
  void Start() override;
  // Asks the relay task to stop, then returns after one stop wait; stops no other task.
  void Stop() override;

 private:
  void relayTask();
  // Starts a port per port directory of the root, in name order; answers how many.
  int startPorts(const std::filesystem::path& root);
  void blockTillStopped();

  MllpServiceOptions options_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// A relay whose stop flag is clear; options left empty take the real relay root, parts and fatal exit.
std::shared_ptr<MllpService> NewMllpService(MllpServiceOptions options = {});

}  // namespace mllp
