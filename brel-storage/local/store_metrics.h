// The instruments of the local immutable store under the meter
// "yoz.store.immutable.local": the duration of its maintenance-type operations and what
// compaction does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "brel-telemetry/metrics.h"

namespace brel_storage::local {

inline constexpr const char* kStoreMeterName = "yoz.store.immutable.local";

struct CompactionMetrics {
  brel_telemetry::Instrument compaction_target_size;
  brel_telemetry::Instrument compaction_total_size;
  brel_telemetry::Instrument compaction_group_target_size;
  brel_telemetry::Instrument compaction_group_evicted_count;
  brel_telemetry::Instrument compaction_group_evicted_size;
  brel_telemetry::Instrument compaction_group_final_total_size;
  brel_telemetry::Instrument compaction_final_size;
};

struct StoreMetrics {
  brel_telemetry::Instrument operation_duration;
  CompactionMetrics compaction;

  static StoreMetrics create();
  // Records the time since `start` in whole milliseconds with the attributes "store" =
  // "local", "context" = the operation and "success".
  void record_duration(std::string_view context, std::chrono::steady_clock::time_point start, bool success) const;
};

namespace store_metrics {
brel_telemetry::Instrument gauge(std::string_view short_name);
// The base attributes ("store" = "local") with "context" set to the name.
brel_telemetry::Attributes attributes(std::string_view context);
}  // namespace store_metrics

}  // namespace brel_storage::local
