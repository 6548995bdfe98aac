// A connection's share of the relay-wide budget for bytes held by messages in flight
// (`maxBufferedBytes`). The pool's task keeps the books (CapBook), since choosing whom to displace
// needs its table of connections; a connection asks it only for whole chunks, so the reads of
// ordinary messages cost no trip to another task.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

namespace mllp {

// Owned by the connection's task. Invariant: the connection's unframed bytes and the text of its
// message in flight never pass `granted` (inside TLS, by no more than one record that was waiting
// in the session), which the pool's book holds for it too.
struct BufferShare {
  uint64_t serial = 0;      // the connection's name in the pool's book
  std::size_t granted = 0;  // bytes of the budget the book holds for this connection
};

// The most the next read may append beside `held` bytes; when less than a useful read is left,
// another chunk of the `budget` is asked for first. 0: refused (the book displaced this connection
// or chose it as the one to give way), and the message in flight must be refused.
asio::awaitable<std::size_t> roomToRead(BufferShare& share, std::size_t held, std::size_t budget);

// Once the connection holds only `held` bytes (its last message is done or dropped), hands back
// what the share has beyond the first chunk.
void shrinkShare(BufferShare& share, std::size_t held);

}  // namespace mllp
