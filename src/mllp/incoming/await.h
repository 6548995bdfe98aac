// Awaiting an answer that another task delivers through a callback, without blocking a network
// thread: the callback may run on any thread, and the coroutine resumes on its own executor.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace mllp {

template <class T>
using Answer = std::function<void(T)>;

// Calls `ask` with a callback and waits until the callback has been called once. Not a coroutine
// itself: GCC 12 mishandles lambda temporaries inside co_await expressions, so callers also pass
// `ask` as a named object.
template <class T>
asio::awaitable<T> awaitAnswer(std::function<void(Answer<T>)> ask) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, std::function<void(Answer<T>)> asked) {
        auto home = asio::get_associated_executor(handler);
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        asked([resume, home](T value) {
          asio::post(home, [resume, value = std::move(value)]() mutable { (*resume)(std::move(value)); });
        });
      },
      asio::use_awaitable, std::move(ask));
}

}  // namespace mllp
