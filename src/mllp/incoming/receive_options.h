// What a port's listener and connections take from outside: their timer periods and the settings
// store. The defaults are the relay's real ones; tests shorten the periods and bring their own store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "mllp/journal/journal.h"
#include "mllp/status/meters/port_meters.h"
#include "mllp/store/settings.h"
#include "platform/disk.h"
#include "platform/tls.h"

namespace mllp {

struct ReceiveTimings {
  // How long a read waits for the next byte before the connection counts as idle.
  std::chrono::steady_clock::duration byteWait = std::chrono::seconds(1);
  // How long a failing connection is retried before the read gives up; also the write deadline.
  std::chrono::steady_clock::duration readDeadline = std::chrono::seconds(20);
  // The pause between two attempts on a failing connection.
  std::chrono::steady_clock::duration retryPause = std::chrono::seconds(1);
  // The pause after a failed accept, so a lasting failure (no file handles left) cannot spin.
  std::chrono::steady_clock::duration acceptRetryPause = std::chrono::milliseconds(100);
  // A port held by another socket (after a restart, often the connections of the relay that ran
  // before) is tried again after this pause, the pause doubling up to bindRetryMaxPause, until
  // bindRetryLimit has passed since the first try; then the port has failed for good.
  std::chrono::steady_clock::duration bindRetryPause = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration bindRetryMaxPause = std::chrono::seconds(4);
  std::chrono::steady_clock::duration bindRetryLimit = std::chrono::seconds(60);
  // The clock of the whole-message deadline; tests move it on by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct ReceiveOptions {
  ReceiveTimings timings;
  Settings* settings = nullptr;  // required: the relay's settings store
  platform::Disk* disk = nullptr;  // required: where the batcher writes the queue
  // Told, on the batching task, how many messages of a group are safely stored; empty: nobody is.
  std::function<void(int64_t)> stored;
  // Where each stored message's line goes, after its answer; empty: nowhere.
  std::shared_ptr<journal::Journal> journal;
  // Told, on the listener, what the certificate says each time a TLS port takes its files: at its
  // start and at each renewal; empty: nobody is.
  std::function<void(platform::TlsIdentityFacts)> tlsLoaded;
  // The port's live counts, shared by its connections.
  std::shared_ptr<PortMeters> meters = std::make_shared<PortMeters>("");

  Settings& store() const { return *settings; }
};

}  // namespace mllp
