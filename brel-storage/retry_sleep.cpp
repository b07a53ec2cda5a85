#include "brel-storage/retry_sleep.h"

namespace brel_storage {

asio::awaitable<bool> backoff_wait(brel_base::retry::Backoff& backoff, const RetrySleep& sleep) {
  bool again = false;
  if (sleep) {
    again = co_await backoff.wait(*sleep, brel_base::retry::thread_random_word);
  } else {
    again = co_await backoff.wait();
  }
  co_return again;
}

}  // namespace brel_storage
