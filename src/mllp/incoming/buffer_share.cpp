#include "mllp/incoming/buffer_share.h"

#include <algorithm>
#include <functional>

#include "mllp/incoming/await.h"
#include "mllp/incoming/pool_task.h"

namespace mllp {
namespace {

// The first chunk a connection asks for, and keeps between messages: most messages fit in it, and a
// thousand idle connections hold a small part of the budget. Each later chunk doubles the share, up
// to the largest, so a large message costs a trip to the pool per mebibyte.
constexpr std::size_t kFirstChunk = 16 * 1024;
constexpr std::size_t kLargestChunk = 1024 * 1024;
// Less room than this is not worth a read.
constexpr std::size_t kLeastRead = 4096;

std::size_t room(const BufferShare& share, std::size_t held) {
  return share.granted > held ? share.granted - held : 0;
}

}  // namespace

asio::awaitable<std::size_t> roomToRead(BufferShare& share, std::size_t held, std::size_t budget) {
  if (room(share, held) >= kLeastRead) {
    co_return room(share, held);
  }
  const std::size_t chunk = std::clamp(share.granted, kFirstChunk, kLargestChunk);
  std::function<void(Answer<bool>)> ask = [serial = share.serial, chunk, budget](Answer<bool> answer) {
    Pool().Reserve(serial, chunk, budget, std::move(answer));
  };
  if (!co_await awaitAnswer<bool>(std::move(ask))) {
    co_return 0;
  }
  share.granted += chunk;
  co_return room(share, held);
}

void shrinkShare(BufferShare& share, std::size_t held) {
  const std::size_t keep = std::max(kFirstChunk, held);
  if (share.granted > keep) {
    share.granted = keep;
    Pool().Keep(share.serial, keep);
  }
}

}  // namespace mllp
