#include "brel-revision/notification.h"

#include <utility>

namespace brel_revision::notification {

asio::awaitable<void> stop(NotificationSubscription subscription) {
  subscription.cancel.fire();
  if (subscription.task.valid()) {
    auto joined = co_await subscription.task.join();
    (void)joined;
  }
}

}  // namespace brel_revision::notification
