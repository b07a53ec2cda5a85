// Blocking file-system work of the local stores, moved off the runtime threads: a job
// runs on the stores' I/O threads and the awaiting task resumes on its own executor.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_storage::local::io_job {

// The threads that run blocking file jobs (created on first use).
asio::thread_pool& pool();

namespace detail {
template <class R, class F>
asio::awaitable<R> initiate(F job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [job = std::move(job)](auto handler) mutable {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool(), [job = std::move(job), handler = std::move(handler),
                            home = std::move(home)]() mutable {
          R result = job();
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

// Runs `job` once on an I/O thread and completes with its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run(F job) {
  return detail::initiate<std::invoke_result_t<F&>>(std::move(job));
}

}  // namespace brel_storage::local::io_job
