// The settings as the network tasks read and save them: through the store's task, never blocking.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "mllp/store/settings.h"

namespace mllp {

asio::awaitable<ezjson::JsonMap> fetchSettings(Settings* store);

// Saves the whole map and waits for the store; the save's result is not looked at.
asio::awaitable<void> saveSettings(Settings* store, ezjson::JsonMap m);

// The boolean under `key`; when it is missing or not a boolean, false is put there and saved.
asio::awaitable<bool> boolOrFalse(Settings* store, ezjson::JsonMap m, std::string key);

// The MLLP byte settings are lists of integers; the low eight bits of each, in order.
std::string arrayOfIntsToBytes(const std::vector<int64_t>& ints);
// The bounds that keep one peer from taking the relay's descriptors, time or memory.
// Each one's default and bounds are in the settings registry (store/settings_keys.h).
struct ReceiveLimits {
  std::size_t maxConnections = 0;                          // `maxConnections`
  std::chrono::steady_clock::duration messageDeadline{};  // `messageDeadlineSeconds`
  std::size_t maxMessageBytes = 0;                         // `maxMessageBytes`
  // `maxBufferedBytes`, all connections together; by default the larger of 256 MiB and four
  // messages of `maxMessageBytes`, and never below 1 MiB, which a few connections' first reads take.
  std::size_t maxBufferedBytes = 0;
};

// The limits in the settings, as the registry reads them; nothing is written back.
ReceiveLimits limitsFrom(const ezjson::JsonMap& m);

}  // namespace mllp
