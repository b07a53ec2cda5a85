// The completion back-end: reads and writes of open files are submitted to one
// process-wide io_uring instance and completed by reaper threads ("brel-io-iocp-N") that
// wait on its completion queue.
//
// Every submitted call gets its own reference-counted record. The record owns the buffer
// read into or written from until the kernel has completed the call, and a reference to
// the file's handle, so neither the memory nor the descriptor can go away under the
// kernel. A call is never cancelled: when the awaiting task goes away first, the record is
// marked abandoned and the completion frees the buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-io/buffer.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/waker.h"

namespace brel_io::iocp {

// The reaper count from BREL_IO_IOCP_REAPERS's value (absent: 1). A value that is not a
// whole number from 1 to 64 gives 1 and the warning line to print.
struct ReaperCount {
  unsigned count = 1;
  std::optional<std::string> warning;
};
ReaperCount parse_reaper_count(const char* value);

class Backend;

// Stops the process: a violated invariant of the completion machinery.
[[noreturn]] void fatal(const char* message);

// One submitted read or write.
class OpRecord {
 public:
  enum class State : uint8_t { Pending, Completed, Taken, Abandoned };

  virtual ~OpRecord() = default;

  // Stores the outcome (bytes moved, or an errno) and wakes the awaiting task, or frees
  // the payload when that task has gone. Releases the kernel's reference last.
  void complete(bool is_error, uint64_t value);

  // The awaiting side lets go of the record; see OverlappedOp.
  void release_awaiter(bool finished);

  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Registers the waker, or wakes it at once when the outcome is there.
  void register_waker(detail::Waker w);
  // Takes the outcome; the state must be Completed.
  IoResult<uint64_t> take_result();
  State state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 protected:
  OpRecord() = default;
  // Frees the buffer and the handle reference (under the record's lock).
  virtual void drop_payload() = 0;

  std::mutex mutex_;
  State state_ = State::Pending;

 private:
  std::atomic<int> refs_{2};  // the awaiting handle and the pending call
  detail::Waker waker_;
  bool is_error_ = false;
  uint64_t value_ = 0;
};

template <class P>
class TypedRecord final : public OpRecord {
 public:
  TypedRecord(P payload, SharedHandle handle)
      : payload_(std::move(payload)), handle_(std::move(handle)) {}

  P& payload() { return *payload_; }
  // The file's handle; valid until the payload is taken or dropped.
  const SharedHandle& handle() const { return handle_; }
  // Takes the buffer back (state Taken).
  P take_payload() {
    std::lock_guard lock(mutex_);
    if (!payload_) fatal("op payload already taken");
    P p = std::move(*payload_);
    payload_.reset();
    handle_ = SharedHandle();
    return p;
  }
  bool has_payload() {
    std::lock_guard lock(mutex_);
    return payload_.has_value();
  }

 private:
  void drop_payload() override {
    payload_.reset();
    handle_ = SharedHandle();
  }

  std::optional<P> payload_;
  SharedHandle handle_;
};

// What a task awaits for one call: its reference to the record.
template <class P>
class OverlappedOp {
 public:
  explicit OverlappedOp(TypedRecord<P>* record) : record_(record) {}
  OverlappedOp(OverlappedOp&& o) noexcept
      : record_(std::exchange(o.record_, nullptr)), finished_(o.finished_) {}
  OverlappedOp& operator=(OverlappedOp&&) = delete;
  ~OverlappedOp() {
    if (record_) record_->release_awaiter(finished_);
  }

  // Waits for the completion; hands the buffer back with the outcome. A call that
  // completed at submission is taken at once, without suspending.
  asio::awaitable<std::pair<P, IoResult<uint64_t>>> wait() {
    TypedRecord<P>* rec = record_;
    if (rec->state() != OpRecord::State::Completed) {
      auto parked = detail::suspend([rec](detail::Waker w) { rec->register_waker(std::move(w)); });
      co_await std::move(parked);
    }
    IoResult<uint64_t> result = rec->take_result();
    finished_ = true;
    co_return std::pair<P, IoResult<uint64_t>>(rec->take_payload(), std::move(result));
  }

  TypedRecord<P>* record() const { return record_; }

 private:
  TypedRecord<P>* record_;
  bool finished_ = false;
};

// The io_uring instance and its reapers.
struct ReaperState;

class Backend {
 public:
  // Sets up the ring and starts the reapers (their count from BREL_IO_IOCP_REAPERS, or
  // `reapers` when given). Fails when io_uring cannot be used here.
  static IoResult<std::unique_ptr<Backend>> create(std::optional<unsigned> reapers = std::nullopt);
  // Stops: waits until every call in flight has completed, then joins the reapers.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  unsigned reaper_count() const { return static_cast<unsigned>(threads_.size()); }
  // Whether calls are first tried at once on the submitting thread (the default). Off,
  // every call goes through the ring and a reaper.
  void set_immediate_calls(bool on) { immediate_.store(on, std::memory_order_relaxed); }
  uint64_t in_flight() const;
  // Calls completed by the reapers, and calls completed at submission.
  uint64_t completed() const;
  uint64_t completed_at_submission() const;

  // Submits one read or write of `region` (at most 2^32 - 1 bytes are moved). The
  // payload is moved into the record first; `region_of` then names the bytes inside it.
  // A call that the system can finish without waiting (the data is in the page cache) is
  // completed here, on the submitting thread (unless `at_once` is false); the others go
  // to the ring and are completed by a reaper.
  template <class P, class RegionOf>
  OverlappedOp<P> submit(SharedHandle handle, P payload, RegionOf region_of, uint64_t offset, bool write,
                         bool at_once = true) {
    auto* rec = new TypedRecord<P>(std::move(payload), std::move(handle));
    std::span<std::byte> region = region_of(rec->payload());
    submit_record(rec, rec->handle(), region, offset, write, at_once);
    return OverlappedOp<P>(rec);
  }

  // The call made at once on this thread, when immediate calls are on: the bytes moved,
  // or none when the call has to wait (or fails: the ring's attempt then gives the error).
  std::optional<uint64_t> call_at_once(const SharedHandle& handle, std::span<std::byte> region, uint64_t offset,
                                       bool write);

  // Exactly `len` bytes at `offset`: "file ended before the requested read length" when
  // the file ends first.
  asio::awaitable<IoResult<Bytes>> read_exact_at(SharedHandle h, uint64_t len, uint64_t offset);
  // All of `data` at `offset`; hands it back. "file refused further writes" when a call
  // moves nothing.
  asio::awaitable<IoResult<Bytes>> write_all_at(SharedHandle h, Bytes data, uint64_t offset);
  // One read into the next contiguous piece of the unfilled part; 0 at the end of the
  // file or when the buffer is full.
  template <ReadBuffer B>
  asio::awaitable<IoResult<std::pair<B, uint64_t>>> read_at(SharedHandle h, B buf, uint64_t filled, uint64_t pos);

 private:
  explicit Backend(std::shared_ptr<ReaperState> state) : state_(std::move(state)) {}
  void submit_record(OpRecord* rec, const SharedHandle& handle, std::span<std::byte> region, uint64_t offset,
                     bool write, bool at_once);

  std::shared_ptr<ReaperState> state_;
  std::atomic<bool> immediate_{true};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

template <ReadBuffer B>
asio::awaitable<IoResult<std::pair<B, uint64_t>>> Backend::read_at(SharedHandle h, B buf, uint64_t filled,
                                                                   uint64_t pos) {
  if (next_region(buf, filled).empty()) co_return std::pair<B, uint64_t>(std::move(buf), 0);
  if constexpr (std::is_same_v<B, ByteSlice>) {
    // The caller's memory may go away with the awaiting task, while a call through the
    // ring could still write into it: only a call that ends here, before this function
    // returns, reads into the slice itself. One that has to wait reads into a buffer of
    // its record and is copied into the slice when the task takes the result.
    std::span<std::byte> region = next_region(buf, filled);
    region = region.first(std::min<size_t>(region.size(), 0xFFFFFFFFu));
    if (auto n = call_at_once(h, region, pos, false)) co_return std::pair<B, uint64_t>(std::move(buf), *n);
    auto op = submit(
        std::move(h), ByteBuf(region.size()), [](ByteBuf& b) { return b.span(); }, pos, false, false);
    auto waiting = op.wait();
    auto [bounce, result] = co_await std::move(waiting);
    if (!result) co_return fail(std::move(result.error()));
    if (*result > 0) std::memcpy(region.data(), bounce.data(), static_cast<size_t>(*result));
    co_return std::pair<B, uint64_t>(std::move(buf), *result);
  } else {
    auto op = submit(
        std::move(h), std::move(buf), [filled](B& b) { return next_region(b, filled); }, pos, false);
    auto waiting = op.wait();
    auto [back, result] = co_await std::move(waiting);
    if (!result) co_return fail(std::move(result.error()));
    co_return std::pair<B, uint64_t>(std::move(back), *result);
  }
}

}  // namespace brel_io::iocp
