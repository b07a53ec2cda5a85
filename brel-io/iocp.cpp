#include "brel-io/iocp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <liburing.h>
#include <pthread.h>
#include <time.h>

#include <fmt/core.h>

#include "brel-base/env.h"
#include "brel-base/runtime_fatal.h"
#include "brel-base/text.h"
#include "brel-io/nowait.h"
#include "brel-io/spin.h"

namespace brel_io::iocp {

void fatal(const char* message) { brel_base::runtime::fatal_stop(message); }

// ---------------------------------------------------------------------------------------
// The reaper count

ReaperCount parse_reaper_count(const char* value) {
  if (value == nullptr) return {};
  std::string_view text(value);
  // A value that is not valid UTF-8 is ignored silently.
  if (!brel_base::text::is_valid_utf8(text)) return {};
  std::string_view t = brel_base::text::trim(text);
  const auto n = brel_base::text::parse_unsigned(t);
  if (n && *n >= 1 && *n <= 64) return {static_cast<unsigned>(*n), std::nullopt};
  return {1, fmt::format("brel-io: unsupported BREL_IO_IOCP_REAPERS \"{}\" (expected 1 to 64); "
                         "using the default reaper count instead\n",
                         value)};
}

// ---------------------------------------------------------------------------------------
// Records

void OpRecord::complete(bool is_error, uint64_t value) {
  detail::Waker to_wake;
  {
    std::lock_guard lock(mutex_);
    State old = state_;
    state_ = State::Completed;
    is_error_ = is_error;
    value_ = value;
    if (old == State::Pending) {
      to_wake = std::move(waker_);
    } else if (old == State::Abandoned) {
      // Nobody waits any more: the kernel is done with the buffer, so it can go now.
      drop_payload();
    }
  }
  std::move(to_wake).wake();
  release();  // the pending call's reference
}

void OpRecord::register_waker(detail::Waker w) {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case State::Pending:
      waker_ = std::move(w);
      return;
    case State::Completed:
      lock.unlock();
      std::move(w).wake();
      return;
    case State::Taken:
      fatal("an overlapped operation was polled after it completed");
    case State::Abandoned:
      fatal("internal error: entered unreachable code: abandoned op polled");
  }
}

IoResult<uint64_t> OpRecord::take_result() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Completed) {
    fatal("internal error: entered unreachable code: the state was Completed under this lock");
  }
  state_ = State::Taken;
  if (is_error_) return fail(IoError::os(static_cast<int>(value_)));
  return value_;
}

void OpRecord::release_awaiter(bool finished) {
  if (!finished) {
    detail::Waker dropped;
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Pending:
        // The call goes on; its completion frees the buffer. Nothing is cancelled.
        dropped = std::move(waker_);
        state_ = State::Abandoned;
        break;
      case State::Completed:
        drop_payload();
        break;
      case State::Taken:
      case State::Abandoned:
        break;
    }
  }
  release();
}

// ---------------------------------------------------------------------------------------
// The ring and its reapers

struct ReaperState {
  io_uring ring{};
  bool ring_ready = false;
  std::mutex submit_mutex;  // the submission queue has one producer at a time
  std::mutex reap_mutex;    // the completion queue has one consumer at a time
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> completed_now{0};
  std::atomic<bool> stopping{false};

  ~ReaperState() {
    if (ring_ready) io_uring_queue_exit(&ring);
  }

  // Queues one entry and submits it; false with the errno when that fails.
  int push(void (*prep)(io_uring_sqe*, void*), void* arg, void* user_data) {
    std::lock_guard lock(submit_mutex);
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    while (sqe == nullptr) {
      int r = io_uring_submit(&ring);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) return -r;
      sqe = io_uring_get_sqe(&ring);
    }
    prep(sqe, arg);
    io_uring_sqe_set_data(sqe, user_data);
    for (;;) {
      int r = io_uring_submit(&ring);
      if (r >= 0) return 0;
      if (r != -EINTR && r != -EAGAIN && r != -EBUSY) return -r;
    }
  }
};

namespace {

constexpr unsigned kBatch = 64;

void reap(ReaperState& st) {
  void* records[kBatch];
  int results[kBatch];
  for (;;) {
    unsigned count = 0;
    {
      std::lock_guard lock(st.reap_mutex);
      // Another reaper may have handled the last completion while this one waited for
      // the queue.
      if (st.stopping.load(std::memory_order_acquire) && st.in_flight.load(std::memory_order_acquire) == 0) {
        return;
      }
      io_uring_cqe* cqe = nullptr;
      int r;
      if (st.stopping.load(std::memory_order_acquire)) {
        __kernel_timespec ts{0, 10'000'000};  // 10 ms while stopping
        r = io_uring_wait_cqe_timeout(&st.ring, &cqe, &ts);
      } else {
        // Completions of a stream of calls follow each other closely: look for the
        // next one for a moment before sleeping in the kernel. While calls are in flight
        // a completion is due, and a call the kernel hands to its workers (a buffered
        // write) takes longer than the usual window: look for as long as such a call
        // takes, so its completion is not delayed by the reaper's own wake-up.
        const bool due = st.in_flight.load(std::memory_order_acquire) > 0;
        detail::spin_until([&] { return io_uring_cq_ready(&st.ring) > 0; },
                           due ? detail::kSpinWhileDue : detail::kSpin);
        r = io_uring_wait_cqe(&st.ring, &cqe);
      }
      if (r < 0) {
        if (r != -ETIME && r != -EINTR) {
          timespec pause{0, 1'000'000};
          nanosleep(&pause, nullptr);
        }
      } else {
        io_uring_cqe* cqes[kBatch];
        count = io_uring_peek_batch_cqe(&st.ring, cqes, kBatch);
        for (unsigned i = 0; i < count; ++i) {
          records[i] = io_uring_cqe_get_data(cqes[i]);
          results[i] = cqes[i]->res;
        }
        io_uring_cq_advance(&st.ring, count);
      }
    }
    uint64_t handled = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (records[i] == nullptr) continue;  // a wake-up
      ++handled;
      st.in_flight.fetch_sub(1, std::memory_order_acq_rel);
      auto* rec = static_cast<OpRecord*>(records[i]);
      if (results[i] < 0) {
        rec->complete(true, static_cast<uint64_t>(-results[i]));
      } else {
        rec->complete(false, static_cast<uint64_t>(results[i]));
      }
    }
    st.completed.fetch_add(handled, std::memory_order_relaxed);
    if (st.stopping.load(std::memory_order_acquire) && st.in_flight.load(std::memory_order_acquire) == 0) {
      return;
    }
  }
}

struct RwArgs {
  int fd;
  std::byte* data;
  unsigned len;
  uint64_t offset;
  // The call could not be finished without waiting: the kernel need not try that again
  // and hands it to its workers at once.
  bool must_wait;
};

void prep_read(io_uring_sqe* sqe, void* a) {
  auto* args = static_cast<RwArgs*>(a);
  io_uring_prep_read(sqe, args->fd, args->data, args->len, args->offset);
  if (args->must_wait) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
}
void prep_write(io_uring_sqe* sqe, void* a) {
  auto* args = static_cast<RwArgs*>(a);
  io_uring_prep_write(sqe, args->fd, args->data, args->len, args->offset);
  if (args->must_wait) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
}
void prep_nop(io_uring_sqe* sqe, void*) { io_uring_prep_nop(sqe); }

}  // namespace

IoResult<std::unique_ptr<Backend>> Backend::create(std::optional<unsigned> reapers) {
  auto state = std::make_shared<ReaperState>();
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = 4096;
  int r = io_uring_queue_init_params(256, &state->ring, &params);
  if (r < 0) return fail(IoError::os(-r));
  state->ring_ready = true;
  // Reapers wait with a time limit without touching the submission queue only with
  // this feature; without it the back-end is not used.
  if (!(params.features & IORING_FEAT_EXT_ARG) || !(params.features & IORING_FEAT_NODROP)) {
    return fail(IoError::os(ENOSYS));
  }
  unsigned count = 1;
  if (reapers) {
    count = std::clamp(*reapers, 1u, 64u);
  } else {
    const auto value = brel_base::env::raw("BREL_IO_IOCP_REAPERS");
    ReaperCount rc = parse_reaper_count(value ? value->data() : nullptr);
    if (rc.warning) std::fputs(rc.warning->c_str(), stderr);
    count = rc.count;
  }
  std::unique_ptr<Backend> backend(new Backend(state));
  for (unsigned i = 0; i < count; ++i) {
    try {
      backend->threads_.emplace_back([state] { reap(*state); });
      std::string name = fmt::format("brel-io-iocp-{}", i);
      pthread_setname_np(backend->threads_.back().native_handle(), name.c_str());
    } catch (const std::system_error& e) {
      // Threads already started stay parked on the ring, which they keep alive.
      for (auto& t : backend->threads_) t.detach();
      backend->threads_.clear();
      return fail(IoError::os(e.code().value() ? e.code().value() : EAGAIN));
    }
  }
  return backend;
}

Backend::~Backend() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  if (threads.empty()) return;
  state_->stopping.store(true, std::memory_order_release);
  for (size_t i = 0; i < threads.size(); ++i) state_->push(prep_nop, nullptr, nullptr);
  for (auto& t : threads) t.join();
}

uint64_t Backend::in_flight() const { return state_->in_flight.load(); }
uint64_t Backend::completed() const { return state_->completed.load(); }

uint64_t Backend::completed_at_submission() const { return state_->completed_now.load(); }

std::optional<uint64_t> Backend::call_at_once(const SharedHandle& handle, std::span<std::byte> region,
                                              uint64_t offset, bool write) {
  // The call moves what it can without waiting for the device or for locks (page-cache
  // hits). It goes to the ring instead when the file system would have to wait, does not
  // offer such calls (remembered for the file), or fails (the ring's own attempt then
  // gives the error).
  if (!immediate_.load(std::memory_order_relaxed)) return std::nullopt;
  std::optional<size_t> n = write ? nowait::write(handle, region, offset) : nowait::read(handle, region, offset);
  if (!n) return std::nullopt;
  state_->completed_now.fetch_add(1, std::memory_order_relaxed);
  return *n;
}

void Backend::submit_record(OpRecord* rec, const SharedHandle& handle, std::span<std::byte> region,
                            uint64_t offset, bool write, bool at_once) {
  region = region.first(std::min<size_t>(region.size(), 0xFFFFFFFFu));
  state_->in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (at_once) {
    if (auto n = call_at_once(handle, region, offset, write)) {
      state_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
      rec->complete(false, *n);
      return;
    }
  }
  // With immediate calls on, a call gets here because it has to wait: the kernel need
  // not try it without waiting again.
  const bool must_wait = immediate_.load(std::memory_order_relaxed);
  RwArgs args{handle.fd(), region.data(), static_cast<unsigned>(region.size()), offset, must_wait};
  int err = state_->push(write ? prep_write : prep_read, &args, rec);
  if (err != 0) {
    // The kernel never saw the call: complete it here, as a reaper would.
    state_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    rec->complete(true, static_cast<uint64_t>(err));
  }
}

asio::awaitable<IoResult<Bytes>> Backend::read_exact_at(SharedHandle h, uint64_t len, uint64_t offset) {
  if (len == 0) co_return Bytes();
  ByteBuf buf(len);
  uint64_t done = 0;
  while (done < len) {
    auto op = submit(
        h, std::move(buf), [done](ByteBuf& b) { return b.span().subspan(done); }, offset + done, false);
    auto waiting = op.wait();
    auto [back, result] = co_await std::move(waiting);
    if (!result) co_return fail(std::move(result.error()));
    if (*result == 0) co_return fail(IoError::with_text(ErrorKind::UnexpectedEof,
                                                        "file ended before the requested read length"));
    buf = std::move(back);
    done += *result;
  }
  co_return Bytes::freeze(std::move(buf));
}

asio::awaitable<IoResult<Bytes>> Backend::write_all_at(SharedHandle h, Bytes data, uint64_t offset) {
  uint64_t total = data.size();
  uint64_t done = 0;
  while (done < total) {
    auto op = submit(
        h, std::move(data),
        [done](Bytes& b) { return std::as_writable_bytes(std::span(b.mutable_data() + done, b.size() - done)); },
        offset + done, true);
    auto waiting = op.wait();
    auto [back, result] = co_await std::move(waiting);
    if (!result) co_return fail(std::move(result.error()));
    if (*result == 0) co_return fail(IoError::with_text(ErrorKind::WriteZero, "file refused further writes"));
    data = std::move(back);
    done += *result;
  }
  co_return data;
}

}  // namespace brel_io::iocp
