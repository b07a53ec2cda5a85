// Runs a blocking job off the asynchronous runtimes and awaits its result.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_io::detail {

// Runs `job` once on an I/O thread; the awaiting task resumes with its result on its own
// executor. Dropping the awaiting task does not cancel the job: it still runs and its
// result is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F job) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        std::thread([handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
          R r = job();
          asio::post(work, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        }).detach();
      },
      asio::use_awaitable, std::move(job));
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
