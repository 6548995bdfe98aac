/*
 * Connects coroutines to the settings store and turns the settings map into byte strings and
 * limits. Fetching and saving hand the store a callback and suspend until it answers, so the
 * network threads do not block; the conversions work on a map already fetched.
 */
#include "mllp/incoming/settings_access.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "mllp/incoming/await.h"
#include "mllp/store/settings_keys.h"

namespace mllp {
namespace {

// A few connections' first reads take this much; a smaller budget would refuse every message.
constexpr std::size_t kLeastBufferedBytes = std::size_t{1} << 20;

// Where size_t is narrower than 64 bits, a larger value becomes SIZE_MAX instead of wrapping round
// to a small limit.
std::size_t sizeOf(int64_t n) {
  return static_cast<uint64_t>(n) > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
}

}  // namespace

asio::awaitable<ezjson::JsonMap> fetchSettings(Settings* store) {
  std::function<void(Answer<ezjson::JsonMap>)> ask = [store](Answer<ezjson::JsonMap> answer) {
    store->AsyncGetMap(std::move(answer));
  };
  co_return co_await awaitAnswer<ezjson::JsonMap>(std::move(ask));
}

asio::awaitable<void> saveSettings(Settings* store, ezjson::JsonMap m) {
  std::function<void(Answer<errs::Error>)> ask = [store, m](Answer<errs::Error> answer) {
    store->AsyncSetMap(m, std::move(answer));
  };
  co_await awaitAnswer<errs::Error>(std::move(ask));
}

asio::awaitable<bool> boolOrFalse(Settings* store, ezjson::JsonMap m, std::string key) {
  ezjson::Path path{key};
  auto [value, err] = ezjson::GetBool(m, path);
  if (!err) {
    co_return value;
  }
  (void)ezjson::SetIface(m, false, path);
  // Saves the map as passed in plus the one new key, so an outdated map would put old values back.
  co_await saveSettings(store, m);
  co_return false;
}

std::string arrayOfIntsToBytes(const std::vector<int64_t>& ints) {
  std::string bytes;
  for (int64_t i : ints) {
    bytes.push_back(static_cast<char>(static_cast<uint8_t>(i & 0xff)));
  }
  return bytes;
}

ReceiveLimits limitsFrom(const ezjson::JsonMap& m) {
  ReceiveLimits limits;
  limits.maxConnections = sizeOf(settings::WholeNumber(m, settings::kMaxConnections));
  limits.maxMessageBytes = sizeOf(settings::WholeNumber(m, settings::kMaxMessageBytes));
  // Divides before multiplying, so a huge message limit gives SIZE_MAX rather than an overflowed
  // product.
  const std::size_t fourMessages = limits.maxMessageBytes > SIZE_MAX / 4 ? SIZE_MAX : 4 * limits.maxMessageBytes;
  const std::optional<int64_t> budget = settings::WholeNumberIfSet(m, settings::kMaxBufferedBytes);
  // A budget that is set wins even when it is below four messages; only the 1 MiB floor still
  // applies, so 1000 becomes 1 MiB.
  limits.maxBufferedBytes = std::max(
      budget ? sizeOf(*budget) : std::max(sizeOf(settings::kMaxBufferedBytes.fallback), fourMessages),
      kLeastBufferedBytes);
  limits.messageDeadline = std::chrono::seconds(settings::WholeNumber(m, settings::kMessageDeadlineSeconds));
  return limits;
}

}  // namespace mllp
