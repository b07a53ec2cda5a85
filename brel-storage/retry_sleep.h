// The sleep of retried store, read and upload steps, shared by the read and write paths.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"

namespace brel_storage {

// The sleep of retried steps; null means the runtime's timer (tests pass their own).
using RetrySleep = std::shared_ptr<const brel_base::retry::SleepFn>;

// Asks the back-off for another attempt, sleeping through `sleep` when one is given.
asio::awaitable<bool> backoff_wait(brel_base::retry::Backoff& backoff, const RetrySleep& sleep);

}  // namespace brel_storage
