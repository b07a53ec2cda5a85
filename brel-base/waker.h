// Resuming an awaiting coroutine from another thread.
//
// An operation that completes elsewhere (a pool job, a completion-queue entry, an event
// set or permits handed over by another thread) holds a `Waker` for the coroutine that
// waits for it. `suspend` parks the calling coroutine and hands its waker to a
// registration function, which either keeps it or, when the result is already there,
// wakes it at once. Waking posts the coroutine's continuation to its
// own executor, so the coroutine never resumes on the completing thread.
//
// A parked coroutine belongs to the execution context it runs on, exactly as the
// handlers queued inside that context do: while it waits, its handler is registered with
// the context (`ContextLink`), and when the context shuts down (its destructor, or a
// runtime destroying its pending tasks) the handler is destroyed there, together with
// the coroutine. A completion that arrives later finds its waker empty and touches
// nothing of the context. Until then the waker keeps the context's work count raised, so
// the runtime does not consider itself idle while an operation is outstanding.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_base::waker {

// The parked handlers of one execution context. Shared by the context (through a service
// registered in it) and by every waker registered with it, so a waker can always look at
// it, even after the context is gone.
class ContextLink {
 public:
  // One registered handler. `post` hands the handler to its executor when called, and
  // owns the handler (and the executor's tracked work) until it is called or destroyed.
  struct Slot {
    std::move_only_function<void()> post;
    Slot* prev = nullptr;
    Slot* next = nullptr;
    bool linked = false;
  };

  ContextLink() = default;
  ContextLink(const ContextLink&) = delete;
  ContextLink& operator=(const ContextLink&) = delete;

  // Registers the slot. After shutdown nothing is registered: the handler stays in the
  // slot and is destroyed with it, never posted.
  void attach(Slot& s);

  // Takes the slot's handler out and runs `use` on it (post it, or let it go) while the
  // context is kept from completing its shutdown. Nothing happens when the context has
  // already taken the handler at its shutdown.
  template <class Use>
  void consume(Slot& s, Use use) {
    std::move_only_function<void()> post;
    {
      std::lock_guard lock(mutex_);
      if (!s.linked) return;
      unlink(s);
      post = std::move(s.post);
      ++busy_;
    }
    use(std::move(post));
    leave();
  }

  // The context shuts down: every registered handler is destroyed here, on the calling
  // thread, after handlers being posted or dropped elsewhere have been dealt with.
  void shut_down();

  bool alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  void unlink(Slot& s);
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool alive_ = true;
  unsigned busy_ = 0;  // consume() calls between taking a handler and finishing with it
  Slot* head_ = nullptr;
};

// The link of the context an executor belongs to (created with the context's service on
// first use).
std::shared_ptr<ContextLink> context_link(asio::execution_context& context);

class Waker {
 public:
  Waker() = default;
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&& o) noexcept {
    if (this != &o) {
      drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~Waker() { drop(); }

  template <class Handler>
  static Waker from_handler(Handler handler) {
    return from_handler(std::move(handler), [](Handler&& h) { std::move(h)(); });
  }

  // As above; `finish(handler)` runs on the handler's executor and completes it (for
  // handlers that take the operation's outcome as their argument).
  template <class Handler, class Finish>
  static Waker from_handler(Handler handler, Finish finish) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::shared_ptr<ContextLink> link = context_link(asio::query(work, asio::execution::context));
    Waker w;
    w.slot_ = std::make_unique<Slot>();
    w.slot_->post = [h = std::move(handler), f = std::move(finish), work = std::move(work)]() mutable {
      asio::post(work, [h = std::move(h), f = std::move(f)]() mutable { f(std::move(h)); });
    };
    w.slot_->link = std::move(link);
    w.slot_->link->attach(*w.slot_);
    return w;
  }

  // A waker that calls `fn` on the waking thread (for plain threads that block).
  static Waker from_function(std::move_only_function<void()> fn) {
    Waker w;
    w.slot_ = std::make_unique<Slot>();
    w.slot_->post = std::move(fn);
    return w;
  }

  explicit operator bool() const { return slot_ != nullptr; }

  // Resumes the waiting coroutine (once).
  void wake() && {
    std::unique_ptr<Slot> s = std::move(slot_);
    if (!s) return;
    if (!s->link) {
      if (s->post) s->post();
      return;
    }
    s->link->consume(*s, [](std::move_only_function<void()> post) { post(); });
  }

 private:
  struct Slot : ContextLink::Slot {
    std::shared_ptr<ContextLink> link;
  };

  // Lets the waiting coroutine go without resuming it: its handler is destroyed here.
  void drop() {
    std::unique_ptr<Slot> s = std::move(slot_);
    if (s && s->link) s->link->consume(*s, [](std::move_only_function<void()>) {});
  }

  std::unique_ptr<Slot> slot_;
};

// Suspends the calling coroutine; `reg(Waker)` decides when it resumes.
template <class Register>
auto suspend(Register reg) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [reg = std::move(reg)](auto handler) mutable { reg(Waker::from_handler(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace brel_base::waker
