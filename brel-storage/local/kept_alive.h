#pragma once

// A task spawned over a store's groups or buckets holds plain references into the store
// (its index, its slots' locks). kept_alive wraps such a task with a reference to the
// store's owner: when the runtime discards the task unfinished at shutdown, the wrapped
// task's frame (and the lock guards in it) goes first and `keep` last, so the store is
// never freed under it.

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

namespace brel_storage::local {

template <class T>
asio::awaitable<T> kept_alive(std::shared_ptr<const void> keep, asio::awaitable<T> task) {
  T result = co_await std::move(task);
  (void)keep;
  co_return result;
}

}  // namespace brel_storage::local
