#include "brel/execution_context.h"

#include "brel-storage/concurrency.h"
#include "brel-storage/store_types.h"
#include "brel-storage/write_tracker.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/runtime_fatal.h"
#include "brel-base/text.h"
#include "brel/events.h"

namespace brel::runtime {

namespace {

constexpr BrelText BrelGlobals::*kTexts[] = {
    &BrelGlobals::repository_path, &BrelGlobals::working_directory, &BrelGlobals::correlation_id,
    &BrelGlobals::identity,        &BrelGlobals::identity_token,    &BrelGlobals::access_token,
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Globals

Globals::Globals() { std::memset(&record_, 0, sizeof record_); }

interface::CopyResult<Globals> Globals::copy_from(const BrelGlobals& host) {
  Globals out;
  out.record_ = host;
  for (auto field : kTexts) out.record_.*field = BrelText{nullptr, 0};
  for (auto field : kTexts) {
    out.record_.*field = BREL_TRY(interface::copy_host_text(host.*field));  // on failure `out` releases the rest
  }
  return out;
}

interface::CopyResult<Globals> Globals::clone() const { return copy_from(record_); }

Globals::Globals(Globals&& other) noexcept : record_(other.record_) {
  for (auto field : kTexts) other.record_.*field = BrelText{nullptr, 0};
}

Globals& Globals::operator=(Globals&& other) noexcept {
  if (this != &other) {
    for (auto field : kTexts) interface::release_text(record_.*field);
    record_ = other.record_;
    for (auto field : kTexts) other.record_.*field = BrelText{nullptr, 0};
  }
  return *this;
}

Globals::~Globals() {
  for (auto field : kTexts) interface::release_text(record_.*field);
}

std::uint64_t Globals::event_interval_ms() const {
  if (record_.event_interval_ms == 0) return 100;
  return record_.event_interval_ms < 10 ? 10 : record_.event_interval_ms;
}

std::string_view Globals::text(BrelText BrelGlobals::*field) const {
  const BrelText& t = record_.*field;
  return t.len == 0 ? std::string_view() : std::string_view(t.ptr, t.len);
}

void Globals::replace_text(BrelText BrelGlobals::*field, interface::OwnedText text) {
  interface::release_text(record_.*field);
  record_.*field = text.release();
}

// ---------------------------------------------------------------------------------------
// Execution context

std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      brel_base::runtime::fatal_stop("unable to obtain random bytes for a correlation id");
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

ExecutionContext::ExecutionContext(Globals globals, relay::Relay relay, std::uint32_t mode)
    : relay_(std::move(relay)), globals_(std::move(globals)), mode_(mode) {}

std::shared_ptr<ExecutionContext> ExecutionContext::make(Globals globals, relay::Relay relay) {
  // Process-wide settings of the content store: the context made last wins.
  brel_storage::concurrency::set_limits(globals->file_count_limit, globals->compress_task_limit);
  if (globals->correlation_id.len == 0) {
    globals.replace_text(&BrelGlobals::correlation_id, interface::OwnedText(interface::to_c_string(random_uuid())));
  }
  relay.set_correlation_id(brel_base::text::lossy_utf8(globals.text(&BrelGlobals::correlation_id)));
  return std::make_shared<ExecutionContext>(std::move(globals), std::move(relay), 2);
}

std::shared_ptr<ExecutionContext> ExecutionContext::current() {
  auto value = brel_base::runtime::current_context();
  auto context = value.get<ExecutionContext>();
  if (!context) brel_base::runtime::fatal_stop("ExecutionContext not set on BREL_CONTEXT");
  return context;
}

std::shared_ptr<ExecutionContext> ExecutionContext::try_current() {
  return brel_base::runtime::try_current_context().get<ExecutionContext>();
}

brel_base::runtime::TaskContext ExecutionContext::as_task_context(std::shared_ptr<ExecutionContext> context) {
  return brel_base::runtime::TaskContext(std::move(context));
}

void ExecutionContext::send_event(const BrelEvent& event, relay::KeepAlive keep_alive) const {
  relay_.send(event, std::move(keep_alive));
}

void ExecutionContext::lazy_type_mismatch() {
  brel_base::runtime::fatal_stop("a per-call object was requested as two different types");
}

void send_event(const BrelEvent& event) { ExecutionContext::current()->emit(event); }

std::shared_ptr<ExecutionContext> new_task_context() {
  return std::make_shared<ExecutionContext>(Globals(), relay::Relay::without_channel(), 5);
}

void relay_error(const ExecutionContext& context, std::int32_t code, std::string_view text) {
  brel_base::log::emit(brel_base::log::LogLevel::Error, "brel_revision::relay", text);
  context.emit(events::error(code, text));
}

namespace {

// Stateless: every report becomes one event of the call whose task reports it.
class FragmentWriteEvents final : public brel_storage::FragmentObserver {
 public:
  void fragment_written(const brel_storage::fragment::Fragment& fragment, bool deduplicated) override {
    auto context = ExecutionContext::try_current();
    if (!context) return;
    context->send_event(
        events::fragment_write(BrelFragment{fragment.flags, fragment.size_payload, fragment.size_content}, deduplicated));
  }
};

}  // namespace

std::shared_ptr<brel_storage::WriteTracker> new_write_tracker(bool report_fragments) {
  static const auto observer = std::make_shared<FragmentWriteEvents>();
  return brel_storage::WriteTracker::new_shared(report_fragments ? observer : nullptr);
}

void forward_log_record(std::uint32_t level, std::string_view message) {
  if (auto context = ExecutionContext::try_current()) context->emit(events::log(level, message));
}

std::shared_ptr<brel_storage::FragmentWriteCounts> ExecutionContext::write_counts() {
  return lazy<brel_storage::FragmentWriteCounts>(write_counts_);
}

std::shared_ptr<PushStats> ExecutionContext::push_stats() {
  std::call_once(push_stats_.once, [&] {
    auto made = std::make_shared<PushStats>();
    made->counting = globals_->stats != 0;
    push_stats_.value = std::move(made);
    push_stats_.type = &typeid(PushStats);
  });
  return std::static_pointer_cast<PushStats>(push_stats_.value);
}

void ExecutionContext::emit_push_stats() {
  auto context = try_current();
  if (!context) return;
  auto stats = context->push_stats();
  BrelEvent event = events::make(BREL_EVENT_BRANCH_PUSH_STATS);
  event.data.branch_push_stats.deduplicated = stats->deduplicated.load(std::memory_order_relaxed);
  event.data.branch_push_stats.copied = stats->copied.load(std::memory_order_relaxed);
  event.data.branch_push_stats.put = stats->put.load(std::memory_order_relaxed);
  context->send_event(event);
}

bool ExecutionContext::report_push_stats_early() {
  auto context = try_current();
  if (context && context->globals()->stats != 0) return true;
  emit_push_stats();
  return false;
}

}  // namespace brel::runtime
