// Running a coroutine to its end from a test.
//
// run: on the worker runtime, as operation bodies run; the test waits for the value.
// run_here: on a private io_context on the calling thread, with no runtime started, for
// code below the runtimes (the error sets, the I/O driver) or tests that must not start
// them; an exception thrown by the task is rethrown to the test.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "brel-base/runtime.h"

namespace brel_base::test_support {

template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(runtime::worker_handle(), std::move(task));
}

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_here(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, detail::store_result(std::move(task), out), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_here(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace brel_base::test_support
