#include "brel/relay.h"

#include <cstring>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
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
// The channel

namespace detail {

class Channel {
 public:
  explicit Channel(std::size_t strong) : strong_(strong) {}

  bool try_add_strong() {
    std::lock_guard lock(mutex_);
    if (strong_ == 0) return false;
    ++strong_;
    return true;
  }

  void release_strong() {
    std::move_only_function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      if (--strong_ != 0) return;
      waker = take_waker();
    }
    if (waker) waker();
  }

  bool has_strong() const {
    std::lock_guard lock(mutex_);
    return strong_ != 0;
  }

  // Appends unless the receiver is closed; the message is dropped (released) otherwise.
  void push(Message message) {
    std::move_only_function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return;
      queue_.push_back(std::move(message));
      waker = take_waker();
    }
    if (waker) waker();
  }

  // The next message; none once the channel is closed and empty.
  asio::awaitable<std::optional<Message>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          std::optional<Message> out(std::move(queue_.front()));
          queue_.pop_front();
          co_return out;
        }
        if (strong_ == 0 || receiver_closed_) co_return std::nullopt;
      }
      co_await wait_signal();
    }
  }

  // Closes the receiving end and releases whatever is still queued.
  void close_receiver() {
    std::deque<Message> rest;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      rest.swap(queue_);
    }
  }

 private:
  std::move_only_function<void()> take_waker() {
    if (!waker_) {
      signalled_ = true;
      return {};
    }
    return std::exchange(waker_, nullptr);
  }

  asio::awaitable<void> wait_signal() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto waker = sync::detail::make_waker<>(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            if (!signalled_) {
              waker_ = std::move(waker);
              return;
            }
            signalled_ = false;
          }
          waker();
        },
        asio::use_awaitable);
  }

  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::size_t strong_;
  bool receiver_closed_ = false;
  bool signalled_ = false;
  std::move_only_function<void()> waker_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Senders

StrongSender::StrongSender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

StrongSender::StrongSender(StrongSender&& other) noexcept : channel_(std::move(other.channel_)) {}

StrongSender& StrongSender::operator=(StrongSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->release_strong();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StrongSender::~StrongSender() {
  if (channel_) channel_->release_strong();
}

void StrongSender::send(const BrelEvent& event, KeepAlive keep_alive) const {
  Message message(event, std::move(keep_alive));
  if (channel_) channel_->push(std::move(message));
}

// ---------------------------------------------------------------------------------------
// The relay

struct Relay::State {
  std::shared_ptr<detail::Channel> channel;  // null: no channel at all
  std::string correlation_id;
  std::shared_ptr<sync::Event> done = std::make_shared<sync::Event>();

  std::mutex sender_mutex;
  std::optional<StrongSender> strong;

  std::mutex task_mutex;
  std::optional<rt::JoinHandle<void>> task;
};

namespace {

asio::awaitable<void> deliver(std::shared_ptr<detail::Channel> channel, callback::EventSink sink,
                              std::shared_ptr<sync::Event> done) {
  while (auto message = co_await channel->receive()) {
    sink(&message->event());
    message->finish();
  }
  BrelEvent end = events::end();
  sink(&end);
  events::release(end);
  done->set();
  channel->close_receiver();
}

}  // namespace

Relay::Relay(std::optional<callback::EventSink> sink) : state_(std::make_shared<State>()) {
  state_->channel = std::make_shared<detail::Channel>(1);
  state_->strong.emplace(StrongSender(state_->channel));
  if (sink) {
    state_->task.emplace(rt::spawn(rt::global_handle(), deliver(state_->channel, *sink, state_->done)));
  } else {
    state_->done->set();
    state_->channel->close_receiver();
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
  if (!state_ || !state_->channel || !state_->channel->try_add_strong()) return std::nullopt;
  return StrongSender(state_->channel);
}

const std::string& Relay::correlation_id() const { return state_->correlation_id; }

void Relay::set_correlation_id(std::string id) { state_->correlation_id = std::move(id); }

bool Relay::is_done() const { return state_->done->is_set(); }

namespace {

std::string text_of(const char* ptr, std::uint64_t len) { return len == 0 ? std::string() : std::string(ptr, len); }

// "message", then per trace location a new line, two blanks, "at " and the location.
std::string failure_log_text(const BrelErrorDetail& result) {
  std::string out = interface::lossy_utf8(text_of(result.message, result.message_len));
  if (result.trace_locations != nullptr) {
    for (std::uint64_t i = 0; i < result.trace_locations_len; ++i) {
      const BrelTraceLocation& loc = result.trace_locations[i];
      out += fmt::format("\n  at {}:{}:{}", interface::lossy_utf8(text_of(loc.file, loc.file_len)), loc.line,
                         loc.column);
      if (loc.context != nullptr) {
        out += fmt::format(": {}", interface::lossy_utf8(text_of(loc.context, loc.context_len)));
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

  if (state_->channel && state_->channel->has_strong()) co_return code;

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
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F) in their UTF-8 form.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace brel::relay
