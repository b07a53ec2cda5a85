#include "brel/maintenance_observer.h"

#include "brel/events.h"

namespace brel {

namespace {

class ContextObserver final : public MaintenanceObserver {
 public:
  explicit ContextObserver(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void eviction_begin(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_EVICTION_BEGIN);
    e.data.eviction_begin.target_fragments = n;
    context_->send_event(e);
  }
  void eviction_progress(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_EVICTION_PROGRESS);
    e.data.eviction_progress.evicted = n;
    context_->send_event(e);
  }
  void eviction_end(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_EVICTION_END);
    e.data.eviction_end.total_evicted = n;
    context_->send_event(e);
  }
  void compaction_begin(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_COMPACTION_BEGIN);
    e.data.compaction_begin.target_bytes = n;
    context_->send_event(e);
  }
  void compaction_progress(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_COMPACTION_PROGRESS);
    e.data.compaction_progress.compacted_bytes = n;
    context_->send_event(e);
  }
  void compaction_end(std::uint64_t n) override {
    BrelEvent e = events::make(BREL_EVENT_COMPACTION_END);
    e.data.compaction_end.total_compacted_bytes = n;
    context_->send_event(e);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

}  // namespace

std::shared_ptr<MaintenanceObserver> make_maintenance_observer() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return nullptr;
  return std::make_shared<ContextObserver>(std::move(context));
}

}  // namespace brel
