// The task-local context slot BREL_CONTEXT.
//
// A task may run inside a context: a shared object of any type that every step of the
// task sees through `current_context()`. Tasks are spawned on an executor that installs
// the task's context in a thread-local slot around every handler it runs (see
// runtime.h), so each resumption of a coroutine sees its own context, whichever thread
// runs it. This header has no Asio dependency.
#pragma once

#include <memory>
#include <typeinfo>

namespace brel_base::runtime {

// A type-erased shared value with its type identity.
class TaskContext {
 public:
  TaskContext() = default;
  template <typename T>
  explicit TaskContext(std::shared_ptr<T> value)
      : value_(std::move(value)), type_(value_ ? &typeid(T) : nullptr) {}

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::type_info* type() const { return type_; }

  // The shared object when it is a T; null otherwise (also when empty).
  template <typename T>
  std::shared_ptr<T> get() const {
    if (type_ != nullptr && *type_ == typeid(T)) {
      return std::static_pointer_cast<T>(value_);
    }
    return nullptr;
  }

  friend bool operator==(const TaskContext& a, const TaskContext& b) {
    return a.value_ == b.value_;
  }

 private:
  std::shared_ptr<void> value_;
  const std::type_info* type_ = nullptr;
};

// The context of the running task, cloned. A fatal stop when the running task has none.
TaskContext current_context();

// The context of the running task, or an empty value when it has none. Never fails.
TaskContext try_current_context();

namespace detail {
// The thread's slot: the context of the handler running on this thread, if any.
const TaskContext* context_slot();

// Installs a context in this thread's slot for its lifetime, restoring the previous one.
class ContextSlotGuard {
 public:
  explicit ContextSlotGuard(const TaskContext* context);
  ~ContextSlotGuard();
  ContextSlotGuard(const ContextSlotGuard&) = delete;
  ContextSlotGuard& operator=(const ContextSlotGuard&) = delete;

 private:
  const TaskContext* previous_;
};
}  // namespace detail

}  // namespace brel_base::runtime
