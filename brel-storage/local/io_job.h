// Blocking file-system work of the local stores, moved off the runtime threads: a job
// runs on the process-wide I/O pool and the awaiting task resumes on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/pool.h"

namespace brel_storage::local::io_job {

// Runs `job` once on an I/O pool thread and completes with its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run(F job) {
  return brel_io::Pool::global()->spawn_syscall(std::move(job));
}

}  // namespace brel_storage::local::io_job
