// The settings as the network tasks read and save them: through the store's task, never blocking.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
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

// Bytes as decimal values in square brackets separated by blanks, as the byte settings are logged:
// "[11 77 28]".
std::string byteList(std::string_view bytes);

}  // namespace mllp
