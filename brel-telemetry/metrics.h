// The metrics recorder: a process-wide meter provider hands out meters by name; a meter
// builds instruments (histograms of doubles with explicit bucket boundaries, gauges and
// counters of unsigned values). Samples carry attributes with text or boolean values.
// With no provider installed, instruments are built but recording does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brel_telemetry {

struct Attribute {
  std::string key;
  std::variant<std::string, bool> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using Attributes = std::vector<Attribute>;

struct InstrumentSpec {
  enum class Kind { HistogramF64, GaugeU64, CounterU64 };
  Kind kind = Kind::HistogramF64;
  std::string name;
  std::string unit;
  std::vector<double> boundaries;  // histograms only
};

// What a provider implements: one sink per instrument.
class InstrumentSink {
 public:
  virtual ~InstrumentSink() = default;
  virtual void record_f64(double value, const Attributes& attributes) = 0;
  virtual void record_u64(uint64_t value, const Attributes& attributes) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // Builds the sink of an instrument of the named meter.
  virtual std::shared_ptr<InstrumentSink> instrument(std::string_view meter, const InstrumentSpec& spec) = 0;
};

// Installs (or, with null, removes) the process-wide provider. Instruments built while a
// provider is installed record into it.
void set_meter_provider(std::shared_ptr<MeterProvider> provider);
std::shared_ptr<MeterProvider> meter_provider();

class Instrument {
 public:
  Instrument() = default;
  Instrument(InstrumentSpec spec, std::shared_ptr<InstrumentSink> sink) : spec_(std::move(spec)), sink_(std::move(sink)) {}
  const InstrumentSpec& spec() const { return spec_; }
  void record(double value, const Attributes& attributes = {}) const {
    if (sink_) sink_->record_f64(value, attributes);
  }
  void record(uint64_t value, const Attributes& attributes = {}) const {
    if (sink_) sink_->record_u64(value, attributes);
  }

 private:
  InstrumentSpec spec_;
  std::shared_ptr<InstrumentSink> sink_;
};

class Meter {
 public:
  explicit Meter(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Instrument histogram_f64(std::string name, std::string unit, std::vector<double> boundaries) const;
  Instrument gauge_u64(std::string name) const;
  Instrument counter_u64(std::string name) const;

 private:
  Instrument build(InstrumentSpec spec) const;
  std::string name_;
};

}  // namespace brel_telemetry
