// Runs a blocking job off the asynchronous runtimes and awaits its result.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-io/pool.h"

namespace brel_io::detail {

// Runs `job` once on an I/O pool thread; the awaiting task resumes with its result on
// its own executor. Dropping the awaiting task does not cancel a job that was queued: it
// still runs and its result is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  return Pool::global()->spawn_syscall(std::move(job));
}

// An awaitable that completes at once with `value`.
template <class T>
asio::awaitable<T> ready(T value) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, T v) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
      },
      asio::use_awaitable, std::move(value));
}

}  // namespace brel_io::detail
