// The fragment engine: turns content into stored fragments and returns the content's
// address. Content over one fragment is cut into chunks; every chunk is hashed and stored
// by a task of its own, all in parallel under the process-wide memory budget, and when all
// are stored a fragment list naming them in content order is stored (split into sub-lists
// when it is longer than one fragment). The file pass streams a large file through the
// file chunker into the same chunk tasks and collector.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-storage/content.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/fragment_store.h"
#include "brel-storage/write_tracker.h"

namespace brel_storage::fragment_engine {

namespace detail {
// Starts with a post of itself, so that the spawner never runs the task's first steps
// inline (a spawn from a runtime thread may otherwise run the task up to its first
// suspension before returning, which would hash and compress every chunk on the spawning
// task).
template <class T>
asio::awaitable<T> start_later(asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_return co_await std::move(task);
}
}  // namespace detail

// Tasks joined in the order they finish. Each task runs on the runtime the caller runs in
// (else the worker runtime) inside the caller's task context. Dropping the set aborts the
// tasks still running.
template <class T>
class CompletionSet {
 public:
  CompletionSet() : shared_(std::make_shared<Shared>()) {}
  CompletionSet(const CompletionSet&) = delete;
  CompletionSet& operator=(const CompletionSet&) = delete;
  CompletionSet(CompletionSet&&) = default;
  CompletionSet& operator=(CompletionSet&&) = default;
  ~CompletionSet() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    for (auto& h : shared_->running) {
      if (h.valid()) h.abort();
    }
  }

  size_t size() const { return outstanding_; }
  bool empty() const { return outstanding_ == 0; }

  void spawn(asio::awaitable<T> task) {
    auto handle = brel_base::runtime::spawn(brel_base::runtime::worker_handle(),
                                            detail::start_later(std::move(task)));
    auto core = handle.core();
    size_t slot = 0;
    {
      std::lock_guard lock(shared_->mutex);
      slot = shared_->running.size();
      shared_->running.push_back(handle);
    }
    ++outstanding_;
    std::weak_ptr<Shared> weak = shared_;
    // The task's end (also a task that never ran) moves its handle to the finished queue.
    core->when_finished([weak, slot](std::error_code) {
      auto shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard lock(shared->mutex);
        shared->finished.push_back(std::move(shared->running[slot]));
        shared->running[slot] = {};
      }
      shared->notify.notify_one();
    });
  }

  // A finished task's result without waiting; none when no task has finished.
  std::optional<brel_base::runtime::JoinResult<T>> try_next() {
    std::optional<brel_base::runtime::JoinHandle<T>> h;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->finished.empty()) return std::nullopt;
      h = std::move(shared_->finished.front());
      shared_->finished.pop_front();
    }
    --outstanding_;
    return h->join_blocking();  // finished: does not block
  }

  // The result of the next task to finish; the set must not be empty.
  asio::awaitable<brel_base::runtime::JoinResult<T>> next() {
    for (;;) {
      if (auto r = try_next()) co_return std::move(*r);
      co_await shared_->notify.wait();
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<brel_base::runtime::JoinHandle<T>> running;
    std::deque<brel_base::runtime::JoinHandle<T>> finished;
    Notify notify;
  };
  std::shared_ptr<Shared> shared_;
  size_t outstanding_ = 0;
};

// Where every fragment of one write goes, and what each store call is handed.
struct Target {
  fragment_store::WriteOptions options;
  ImmutableStoreRef store;
  fragment::Partition partition{};
  fragment::Context context{};
  RemoteSessionSlotRef remote;
  WriteTrackerRef tracker;
  std::shared_ptr<FragmentWriteCounts> counts;
  fragment_store::RetrySleep retry_sleep;
};

// The input of one chunk task.
struct ChunkTaskInput {
  Bytes payload;
  fragment::Fragment fragment;
  uint64_t index = 0;   // ordinal in content order, from 0
  uint64_t offset = 0;  // position of the chunk's first byte in the content
  std::optional<SemaphorePermit> permit;
  std::shared_ptr<const Target> target;
};

struct ChunkResult {
  fragment::Address address;
  uint64_t index = 0;
  uint64_t offset = 0;
  bool payload_local = false;
  bool durable = false;
};

// The content's top address and whether every fragment is local / durable.
struct EngineResult {
  fragment::Address address;
  bool payload_local = false;
  bool durable = false;
};

// Hashes the chunk and, unless the write only addresses, stores it.
asio::awaitable<Result<ChunkResult>> chunk_task(ChunkTaskInput input);

// Neighbouring chunks handled by one task, one after the other: a task per chunk costs more
// in hand-offs between threads than hashing a small chunk does. Stops at the first failure.
using ChunkBatch = std::vector<ChunkTaskInput>;
asio::awaitable<Result<std::vector<ChunkResult>>> chunk_batch_task(ChunkBatch batch);
// Content bytes gathered into one batch before its task is started.
inline constexpr uint64_t kBatchBytes = 1048576;

// The running chunk tasks, the finished results and the first failure.
struct CollectorState {
  CompletionSet<Result<std::vector<ChunkResult>>> tasks;
  std::vector<ChunkResult> finished;
  std::optional<Error> first_error;
};

// Records what one finished task produced; only the first failure survives.
void record_result(CollectorState& state,
                   brel_base::runtime::JoinResult<Result<std::vector<ChunkResult>>> outcome,
                   std::source_location loc = std::source_location::current());
// Records every task that has finished already, without waiting.
void drain_finished(CollectorState& state);

// Waits for every task, then stores the fragment list of `chunk_count` chunks over
// `content_length` bytes (the pending resolve key goes with it only when every chunk is
// durable).
asio::awaitable<Result<EngineResult>> collect(CollectorState& state, uint64_t chunk_count,
                                              std::shared_ptr<const Target> target,
                                              uint64_t content_length,
                                              fragment_store::PendingHashRef pending);

// The engine for content over one fragment: cut, one task per chunk, collect.
asio::awaitable<Result<EngineResult>> write_content(fragment_store::WriteRequest request,
                                                    fragment_store::PendingHashRef pending);

// The file pass: streams a file of the given size through the chunker into chunk tasks.
// The chunks are slices of the chunker's read buffers, which carry the budget; the tasks
// of one pass that have not finished are bounded, so that a fast reader does not fill the
// budget with content waiting for a thread.
asio::awaitable<Result<fragment_store::WriteResult>> write_file_stream(content::OpenedFile file, uint64_t size,
                                                              const fragment_store::FileWriteRequest& request);

// ---------------------------------------------------------------------------------------
// Fragment lists

struct ListStoreRequest {
  std::shared_ptr<const Target> target;
  Bytes payload;              // 40-byte entries of the whole content, first offset 0
  uint64_t content_size = 0;  // length of the content the list describes
  std::optional<SemaphorePermit> permit;  // budget covering the payload
  fragment_store::PendingHashRef pending;
};

// Stores a list payload: one list fragment when it fits, else sub-lists of 6553 entries
// stored in parallel and a list of those, level by level.
asio::awaitable<Result<EngineResult>> store_list(ListStoreRequest request);

// A sub-list is stored like a chunk: its payload is a slice of the list payload and its
// offset the offset_content of its first entry.
using SublistInput = ChunkTaskInput;
asio::awaitable<Result<ChunkResult>> sublist_task(SublistInput input);

}  // namespace brel_storage::fragment_engine
