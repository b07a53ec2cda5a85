#include "brel-telemetry/metrics.h"

#include <mutex>

namespace brel_telemetry {

namespace {
std::mutex g_mutex;
std::shared_ptr<MeterProvider> g_provider;
}  // namespace

void set_meter_provider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(g_mutex);
  g_provider = std::move(provider);
}

std::shared_ptr<MeterProvider> meter_provider() {
  std::lock_guard lock(g_mutex);
  return g_provider;
}

Instrument Meter::build(InstrumentSpec spec) const {
  auto provider = meter_provider();
  std::shared_ptr<InstrumentSink> sink;
  if (provider) sink = provider->instrument(name_, spec);
  return Instrument(std::move(spec), std::move(sink));
}

Instrument Meter::histogram_f64(std::string name, std::string unit, std::vector<double> boundaries) const {
  return build(InstrumentSpec{InstrumentSpec::Kind::HistogramF64, std::move(name), std::move(unit), std::move(boundaries)});
}
Instrument Meter::gauge_u64(std::string name) const {
  return build(InstrumentSpec{InstrumentSpec::Kind::GaugeU64, std::move(name), {}, {}});
}
Instrument Meter::counter_u64(std::string name) const {
  return build(InstrumentSpec{InstrumentSpec::Kind::CounterU64, std::move(name), {}, {}});
}

}  // namespace brel_telemetry
