#include "brel-storage/local/io_job.h"

#include <algorithm>
#include <thread>

namespace brel_storage::local::io_job {

asio::thread_pool& pool() {
  static asio::thread_pool* threads = [] {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    return new asio::thread_pool(n);
  }();
  return *threads;
}

}  // namespace brel_storage::local::io_job
