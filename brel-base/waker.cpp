#include "brel-base/waker.h"

#include <vector>

namespace brel_base::waker {

namespace {

// Registered in every context that a coroutine waits in: its shutdown (run by the
// context's destructor before the context's own handlers are destroyed) destroys the
// handlers parked in the context's link.
class LinkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LinkService(asio::execution_context& context)
      : asio::execution_context::service(context), link_(std::make_shared<ContextLink>()) {}

  const std::shared_ptr<ContextLink>& link() const { return link_; }

 private:
  void shutdown() override { link_->shut_down(); }

  std::shared_ptr<ContextLink> link_;
};

}  // namespace

void ContextLink::attach(Slot& s) {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  s.prev = nullptr;
  s.next = head_;
  if (head_) head_->prev = &s;
  head_ = &s;
  s.linked = true;
}

void ContextLink::unlink(Slot& s) {
  if (s.prev) s.prev->next = s.next;
  else head_ = s.next;
  if (s.next) s.next->prev = s.prev;
  s.prev = s.next = nullptr;
  s.linked = false;
}

void ContextLink::leave() {
  std::lock_guard lock(mutex_);
  if (--busy_ == 0 && !alive_) idle_.notify_all();
}

void ContextLink::shut_down() {
  std::vector<std::move_only_function<void()>> parked;
  {
    std::unique_lock lock(mutex_);
    alive_ = false;
    while (head_) {
      Slot& s = *head_;
      parked.push_back(std::move(s.post));
      unlink(s);
    }
    // A handler being posted, or dropped, on another thread still needs the context.
    idle_.wait(lock, [&] { return busy_ == 0; });
  }
  // Destroying a handler destroys its coroutine, whose operations may drop further
  // wakers of this context: they find nothing left to do.
  parked.clear();
}

std::shared_ptr<ContextLink> context_link(asio::execution_context& context) {
  // Most waits of a thread are in one context: remember its link. A context destroyed and
  // another one built at the same address is told apart by the old link having shut down.
  thread_local asio::execution_context* cached_context = nullptr;
  thread_local std::shared_ptr<ContextLink> cached_link;
  if (cached_context == &context && cached_link->alive()) return cached_link;
  cached_link = asio::use_service<LinkService>(context).link();
  cached_context = &context;
  return cached_link;
}

}  // namespace brel_base::waker
