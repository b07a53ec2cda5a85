#pragma once

// One notification subscription as the subscription registry holds it: the background
// task that receives the repository's notifications and the token it watches for its
// end. A subscription taken out of the registry is stopped by whoever took it, once.

#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-base/sync_event.h"

namespace brel_revision::notification {

struct NotificationSubscription {
  brel_base::runtime::JoinHandle<void> task;
  // Fired to ask the task to end; the task must end once it has fired.
  brel_base::sync::CompletionToken cancel;
};

// Fires the subscription's token, waits until its task has ended (its outcome, an
// abnormal end included, is dropped) and releases both. Never fails.
asio::awaitable<void> stop(NotificationSubscription subscription);

}  // namespace brel_revision::notification
