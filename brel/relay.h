#pragma once

// The event relay of a call: operation code anywhere in the call's tasks drops events
// into the relay; one delivery task per call, on a worker thread, hands them to the host's
// callback one at a time in the order sent, then sends the call's end event. finish
// sends the complete event and waits until the host has seen the whole stream.
//
// The channel is unbounded and first in, first out. Strong senders keep it open; a weak
// sender can become strong only while a strong one exists. It closes when the last
// strong sender is released or the receiver is closed; a send to a closed channel drops
// the event and releases what it owns.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-base/runtime.h"
#include "brel-base/sync_event.h"
#include "brel/callback.h"
#include "brel/include/brel.h"

namespace brel::relay {

// A reference-counted buffer that an event's data points into; released after the host's
// function returned.
using KeepAlive = std::shared_ptr<const void>;

// One event with its keep-alive buffer. An undelivered message releases its event when
// destroyed.
class Message {
 public:
  Message(const BrelEvent& event, KeepAlive keep_alive);
  Message(Message&& other) noexcept;
  Message& operator=(Message&&) = delete;
  ~Message();

  const BrelEvent& event() const { return event_; }
  // After delivery: releases the buffer, then the event's data.
  void finish();

 private:
  BrelEvent event_;
  KeepAlive keep_alive_;
  bool owns_ = true;
};

// Keeps the relay's channel open while held.
class StrongSender {
 public:
  StrongSender(StrongSender&& other) noexcept = default;
  StrongSender& operator=(StrongSender&& other) noexcept = default;
  StrongSender(const StrongSender&) = delete;
  ~StrongSender() = default;

  // Appends the event unless the receiver is closed; otherwise the event is released.
  void send(const BrelEvent& event, KeepAlive keep_alive = {}) const;

 private:
  friend class Relay;
  explicit StrongSender(brel_base::sync::Sender<Message> sender);

  brel_base::sync::Sender<Message> sender_;
};

class Relay {
 public:
  // Starts the delivery task on the worker runtime when there is a sink; without one the
  // relay is done at once and every send drops its event.
  explicit Relay(std::optional<callback::EventSink> sink);
  // A relay without channel: every send drops its event (work without a host call).
  static Relay without_channel();

  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept = default;
  Relay(const Relay&) = delete;
  // Releases the relay's own strong sender: what is queued is still delivered, then the
  // end event; nobody waits for it.
  ~Relay();

  // Sends through the weak sender; the caller learns nothing about the outcome.
  void send(const BrelEvent& event, KeepAlive keep_alive = {}) const;
  // A strong sender that keeps the stream open after finish; none when it is closed.
  std::optional<StrongSender> sender() const;

  // Completes the call: logs a failing result, sends the complete event carrying the
  // result, releases the relay's strong sender and, unless another strong sender keeps
  // the stream open, waits until every event and the end event reached the host.
  // Returns the result's code.
  asio::awaitable<std::int32_t> finish(BrelErrorDetail result);

  // The call's correlation id as text (invalid UTF-8 replaced); empty at creation.
  const std::string& correlation_id() const;
  void set_correlation_id(std::string id);

  // Whether the delivery task has finished (at once without a sink).
  bool is_done() const;

 private:
  struct State;
  Relay() = default;
  std::shared_ptr<State> state_;
};

// The correlation id as it is written into log lines: control characters are escaped so
// that a host's id cannot break or forge a line.
std::string escape_for_log(std::string_view text);

}  // namespace brel::relay
