#include "mllp/incoming/settings_access.h"

#include <algorithm>
#include <cstdint>

#include "mllp/incoming/await.h"

namespace mllp {
namespace {

// Far beyond any real message, and far from overflowing a clock's duration.
constexpr std::chrono::seconds kLongestDeadline = std::chrono::hours(24 * 7);
constexpr std::size_t kLeastBufferedBytes = std::size_t{1} << 20;

template <class T>
T positiveOr(const ezjson::JsonMap& m, const char* key, T fallback) {
  auto [value, err] = ezjson::GetInt(m, {key});
  return !err && value > 0 ? static_cast<T>(value) : fallback;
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
  limits.maxConnections = positiveOr(m, "maxConnections", limits.maxConnections);
  limits.maxMessageBytes = positiveOr(m, "maxMessageBytes", limits.maxMessageBytes);
  const std::size_t fourMessages =
      limits.maxMessageBytes > SIZE_MAX / 4 ? SIZE_MAX : 4 * limits.maxMessageBytes;
  limits.maxBufferedBytes = std::max(
      positiveOr(m, "maxBufferedBytes", std::max(limits.maxBufferedBytes, fourMessages)), kLeastBufferedBytes);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.messageDeadline).count();
  limits.messageDeadline = std::chrono::seconds(std::min<int64_t>(
      positiveOr(m, "messageDeadlineSeconds", seconds), kLongestDeadline.count()));
  return limits;
}

}  // namespace mllp
