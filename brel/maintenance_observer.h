#pragma once

// How store maintenance run for a host call shows its progress: six reports, each sent
// to the host as one event (kinds 223 to 228) through the call's relay. Eviction counts
// fragments, compaction counts bytes. The observer keeps the call's context alive while
// the store's tasks hold it; once the call has ended its reports are dropped.

#include <cstdint>
#include <memory>

#include "brel/execution_context.h"

namespace brel {

class MaintenanceObserver {
 public:
  virtual ~MaintenanceObserver() = default;
  virtual void eviction_begin(std::uint64_t target_fragments) = 0;
  virtual void eviction_progress(std::uint64_t evicted) = 0;
  virtual void eviction_end(std::uint64_t total_evicted) = 0;
  virtual void compaction_begin(std::uint64_t target_bytes) = 0;
  virtual void compaction_progress(std::uint64_t compacted_bytes) = 0;
  virtual void compaction_end(std::uint64_t total_compacted_bytes) = 0;
};

// The observer of the running task's call; none outside a call's context.
std::shared_ptr<MaintenanceObserver> make_maintenance_observer();

}  // namespace brel
