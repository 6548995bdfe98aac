// A port's listener: accepts connections on every interface and serves each on the shared network
// context, handing their messages to the port's batcher; closing it ends those connections too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mllp {

class MessageBatcher;
class PortListener;

// Opens the port named by the batcher's port directory and serves it; `listening` is called once,
// with the port bound (port0 binds any free one), when the port takes connections. A port held by
// another socket is tried again with growing pauses (logged once) for up to the bind retry limit of
// the batcher's timings. A port that cannot be opened, or is still held after that, ends the
// process ("hendk: ...").
std::shared_ptr<PortListener> listenOn(std::shared_ptr<MessageBatcher> batcher,
                                       std::function<void(uint16_t)> listening);

// The same, waiting until the port takes connections; returns the port bound.
uint16_t listenAndWait(std::shared_ptr<MessageBatcher> batcher);

// Closes the port: its listener stops accepting (or stops trying to bind), and its connections end
// as closeSoon says (connection.h). `closed` is called once, from a network thread, when none of
// them is left. A second close only replaces the callback.
void closePort(std::shared_ptr<PortListener> port, std::function<void()> closed);

}  // namespace mllp
