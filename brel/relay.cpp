#include "brel/relay.h"

#include <cstring>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel/events.h"
#include "brel/interface.h"

namespace brel::relay {

namespace sync = brel_base::sync;
namespace rt = brel_base::runtime;

namespace {
constexpr std::string_view kLogTarget = "brel_revision::relay";
}

// ---------------------------------------------------------------------------------------
// Messages

Message::Message(const BrelEvent& event, KeepAlive keep_alive)
    : event_(event), keep_alive_(std::move(keep_alive)) {}

Message::Message(Message&& other) noexcept
    : event_(other.event_), keep_alive_(std::move(other.keep_alive_)), owns_(std::exchange(other.owns_, false)) {}

Message::~Message() {
  if (owns_) {
    keep_alive_.reset();
    events::release(event_);
  }
}

void Message::finish() {
  keep_alive_.reset();
  if (std::exchange(owns_, false)) events::release(event_);
}

// ---------------------------------------------------------------------------------------
// Senders

StrongSender::StrongSender(sync::Sender<Message> sender) : sender_(std::move(sender)) {}

void StrongSender::send(const BrelEvent& event, KeepAlive keep_alive) const {
  // Dropped (and released) when the receiver is closed.
  (void)sender_.try_send(Message(event, std::move(keep_alive)));
}

// ---------------------------------------------------------------------------------------
// The relay

struct Relay::State {
  std::optional<sync::WeakSender<Message>> channel;  // none: no channel at all
  std::string correlation_id;
  std::shared_ptr<sync::Event> done = std::make_shared<sync::Event>();

  std::mutex sender_mutex;
  std::optional<StrongSender> strong;

  std::mutex task_mutex;
  std::optional<rt::JoinHandle<void>> task;
};

namespace {

asio::awaitable<void> deliver(sync::Receiver<Message> channel, callback::EventSink sink,
                              std::shared_ptr<sync::Event> done) {
  while (auto message = co_await channel.recv()) {
    sink(&message->event());
    message->finish();
  }
  BrelEvent end = events::end();
  sink(&end);
  events::release(end);
  done->set();
  channel.reset();
}

}  // namespace

Relay::Relay(std::optional<callback::EventSink> sink) : state_(std::make_shared<State>()) {
  auto [sender, receiver] = sync::unbounded_channel<Message>();
  state_->channel = sender.downgrade();
  state_->strong.emplace(StrongSender(std::move(sender)));
  if (sink) {
    state_->task.emplace(rt::spawn(rt::global_handle(), deliver(std::move(receiver), *sink, state_->done)));
  } else {
    state_->done->set();
    receiver.reset();
  }
}

Relay Relay::without_channel() {
  Relay relay;
  relay.state_ = std::make_shared<State>();
  relay.state_->done->set();
  return relay;
}

Relay::~Relay() {
  if (!state_) return;
  std::optional<StrongSender> strong;
  {
    std::lock_guard lock(state_->sender_mutex);
    strong.swap(state_->strong);
  }
}

void Relay::send(const BrelEvent& event, KeepAlive keep_alive) const {
  if (auto strong = sender()) {
    strong->send(event, std::move(keep_alive));
    return;
  }
  Message dropped(event, std::move(keep_alive));
}

std::optional<StrongSender> Relay::sender() const {
  if (!state_ || !state_->channel) return std::nullopt;
  auto sender = state_->channel->upgrade();
  if (!sender) return std::nullopt;
  return StrongSender(std::move(*sender));
}

const std::string& Relay::correlation_id() const { return state_->correlation_id; }

void Relay::set_correlation_id(std::string id) { state_->correlation_id = std::move(id); }

bool Relay::is_done() const { return state_->done->is_set(); }

namespace {

std::string text_of(const char* ptr, std::uint64_t len) { return len == 0 ? std::string() : std::string(ptr, len); }

// "message", then per trace location a new line, two blanks, "at " and the location.
std::string failure_log_text(const BrelErrorDetail& result) {
  std::string out = brel_base::text::lossy_utf8(text_of(result.message, result.message_len));
  if (result.trace_locations != nullptr) {
    for (std::uint64_t i = 0; i < result.trace_locations_len; ++i) {
      const BrelTraceLocation& loc = result.trace_locations[i];
      out += fmt::format("\n  at {}:{}:{}", brel_base::text::lossy_utf8(text_of(loc.file, loc.file_len)), loc.line,
                         loc.column);
      if (loc.context != nullptr) {
        out += fmt::format(": {}", brel_base::text::lossy_utf8(text_of(loc.context, loc.context_len)));
      }
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::int32_t> Relay::finish(BrelErrorDetail result) {
  const std::int32_t code = result.error_code;
  if (code != 0 && brel_base::log::enabled(brel_base::log::LogLevel::Error)) {
    brel_base::log::emit(brel_base::log::LogLevel::Error, kLogTarget, failure_log_text(result));
  }

  BrelEvent complete = events::make(BREL_EVENT_COMPLETE);
  complete.data.complete.status = code;
  complete.data.complete.detail = result;
  send(complete);

  std::optional<StrongSender> strong;
  {
    std::lock_guard lock(state_->sender_mutex);
    strong.swap(state_->strong);
  }
  strong.reset();

  if (state_->channel && state_->channel->has_senders()) co_return code;

  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lock(state_->task_mutex);
    task.swap(state_->task);
  }
  if (task) {
    (void)co_await task->join();
  } else {
    auto done = state_->done;
    co_await done->async_wait();
  }
  co_return code;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    if (c >= 0x80) {
      // C1 control characters (U+0080 to U+009F) in their UTF-8 form.
      const auto step = brel_base::text::decode_utf8(text.substr(i));
      if (step.valid && step.code_point <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(step.code_point));
        i += step.length - 1;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace brel::relay
