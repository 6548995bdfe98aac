// A port's listener: accepts connections on every interface and serves each on the shared network
// context, handing their messages to the port's batcher.
#pragma once

#include <cstdint>
#include <memory>

namespace mllp {

class MessageBatcher;

// Opens the port named by the batcher's port directory and serves it; returns the port bound (port0
// binds any free one). A port that cannot be opened ends the process ("hendk: ...").
uint16_t listenOn(std::shared_ptr<MessageBatcher> batcher);

}  // namespace mllp
