// The relay as one object that the service host starts once and stops at most once. Starting lays
// out the relay root beside the program, sends the log to the rolling log writer, serves one TCP
// port per port directory and starts the uploader; a relay task then waits to be told to stop, and
// closes the ports and their connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mllp/relay_parts.h"

namespace mllp {

// What the service body needs of the relay.
class Relay {
 public:
  virtual ~Relay() = default;
  // Starts the relay task and returns at once.
  virtual void Start() = 0;
  // Waits at most `wait` for every port to take connections; true once they all do (or the relay
  // task has ended without ports). A port that fails for good ends the process instead.
  virtual bool AwaitListening(std::chrono::steady_clock::duration wait) = 0;
  // Closes the ports and their connections, then has the journal write the lines it holds; returns
  // once both are done, or after the stop wait.
  virtual void Stop() = 0;
};

struct MllpServiceOptions {
  // The longest Stop waits for the connections storing a message to answer it and end, and for the
  // journal to write what it holds then.
  std::chrono::steady_clock::duration stopWait = std::chrono::seconds(7);
  // The relay root; read when the relay task starts.
  std::function<std::filesystem::path()> root{};
  // nullptr: NewRelayParts().
  std::shared_ptr<RelayParts> parts{};
  // Ends the process with the message; the relay task ends if it returns (tests only).
  std::function<void(std::string_view)> fatal{};
};

// Raised once, from any thread, and waited for by others (service.cpp).
class Signal;

class MllpService : public Relay {
 public:
  explicit MllpService(MllpServiceOptions options);
  // Asks the relay task to stop and waits for it. The relay's own object lives until the process ends.
  ~MllpService() override;
  MllpService(const MllpService&) = delete;
  MllpService& operator=(const MllpService&) = delete;

  void Start() override;
  bool AwaitListening(std::chrono::steady_clock::duration wait) override;
  // Asks the relay task to close the ports and then to have the journal written, and waits at most
  // one stop wait for both; the batchers, the uploader and the other tasks go on until the process
  // ends.
  void Stop() override;

 private:
  void relayTask();
  // Lays out the root, starts the log, the ports and the uploader; answers the ports' closers, none
  // after a fatal error.
  std::vector<PortCloser> startRelay();
  // The port directories of the root, in name order; nothing after a fatal error.
  std::optional<std::vector<std::filesystem::path>> portDirs(const std::filesystem::path& root);
  // Sets the stop flag, once, and answers by when the stop should be done.
  std::chrono::steady_clock::time_point askStop();
  // Answers by when the stop should be done.
  std::chrono::steady_clock::time_point blockTillStopped();
  void closePorts(const std::vector<PortCloser>& ports);

  MllpServiceOptions options_;
  std::mutex stopLock_;
  std::condition_variable stopAsked_;
  bool stop_ = false;  // guarded by stopLock_
  std::chrono::steady_clock::time_point stopBy_;  // guarded by stopLock_; set with stop_
  // Shared with the ports' callbacks, which may outlive this object.
  std::shared_ptr<Signal> listening_;
  std::shared_ptr<Signal> portsClosed_;
  std::shared_ptr<Signal> journalWritten_;
  std::thread relay_;
};

// A relay whose stop flag is clear; options left empty take the real relay root, parts and fatal exit.
std::shared_ptr<MllpService> NewMllpService(MllpServiceOptions options = {});

}  // namespace mllp
