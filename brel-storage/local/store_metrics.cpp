#include "brel-storage/local/store_metrics.h"

#include <fmt/core.h>

namespace brel_storage::local {

namespace {
// Never destroyed: store maintenance may still record on a runtime thread while the
// process runs its exit handlers.
const brel_telemetry::Meter& meter() {
  static const brel_telemetry::Meter& m = *new brel_telemetry::Meter(kStoreMeterName);
  return m;
}
std::string full_name(std::string_view short_name) { return fmt::format("{}.{}", kStoreMeterName, short_name); }
}  // namespace

namespace store_metrics {
brel_telemetry::Instrument gauge(std::string_view short_name) { return meter().gauge_u64(full_name(short_name)); }

brel_telemetry::Attributes attributes(std::string_view context) {
  static const brel_telemetry::Attributes& base =
      *new brel_telemetry::Attributes{{"store", std::string("local")}};
  brel_telemetry::Attributes out;
  out.reserve(8);
  out = base;
  out.push_back({"context", std::string(context)});
  return out;
}
}  // namespace store_metrics

StoreMetrics StoreMetrics::create() {
  StoreMetrics m;
  m.operation_duration = meter().histogram_f64(
      full_name("operation_duration"), "milliseconds",
      {10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000, 30000, 60000});
  m.compaction.compaction_target_size = store_metrics::gauge("compaction_target_size");
  m.compaction.compaction_total_size = store_metrics::gauge("compaction_total_size");
  m.compaction.compaction_group_target_size = store_metrics::gauge("compaction_group_target_size");
  m.compaction.compaction_group_evicted_count = meter().counter_u64(full_name("compaction_group_evicted_count"));
  m.compaction.compaction_group_evicted_size = store_metrics::gauge("compaction_group_evicted_size");
  m.compaction.compaction_group_final_total_size = store_metrics::gauge("compaction_group_final_total_size");
  m.compaction.compaction_final_size = store_metrics::gauge("compaction_final_size");
  return m;
}

void StoreMetrics::record_duration(std::string_view context, std::chrono::steady_clock::time_point start,
                                   bool success) const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  auto attrs = store_metrics::attributes(context);
  attrs.push_back({"success", success});
  operation_duration.record(static_cast<double>(ms), attrs);
}

}  // namespace brel_storage::local
