#include "mllp/incoming/settings_access.h"

#include "mllp/incoming/await.h"

namespace mllp {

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

std::string byteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace mllp
