#include "brel-base/allocator/allocator.h"

#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <mimalloc.h>

#include "brel-base/env.h"
#include "brel-base/runtime_fatal.h"

namespace brel_base::allocator {

namespace {

constexpr std::size_t kPlainAlignment = 16;

// ---------------------------------------------------------------------------------------
// The default allocator

void* default_alloc(void*, std::size_t alignment, std::size_t size) {
  return alignment <= kPlainAlignment ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
}
void* default_alloc_zeroed(void*, std::size_t alignment, std::size_t size) {
  return alignment <= kPlainAlignment ? mi_zalloc(size) : mi_zalloc_aligned(size, alignment);
}
void default_dealloc(void*, void* block, std::size_t, std::size_t) { mi_free(block); }
void* default_realloc(void*, void* block, std::size_t alignment, std::size_t, std::size_t new_size) {
  return mi_realloc_aligned(block, new_size, alignment);
}
constexpr AllocatorOps kDefaultOps{default_alloc, default_dealloc, default_alloc_zeroed, default_realloc};

// ---------------------------------------------------------------------------------------
// The C library's allocator. Alignments above 16 over-allocate by the alignment and keep
// the start of the underlying block in the 8 bytes below the returned address.

void* system_alloc_aligned(std::size_t alignment, std::size_t size, bool zeroed) {
  if (size > SIZE_MAX - alignment) return nullptr;
  void* base = zeroed ? std::calloc(1, size + alignment) : std::malloc(size + alignment);
  if (base == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (start / alignment + 1) * alignment;  // strictly above start
  auto* result = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<char*>(result) - sizeof(void*), &base, sizeof(void*));
  return result;
}
void system_free_aligned(void* block) {
  void* base;
  std::memcpy(&base, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  std::free(base);
}

void* system_alloc(void*, std::size_t alignment, std::size_t size) {
  return alignment <= kPlainAlignment ? std::malloc(size) : system_alloc_aligned(alignment, size, false);
}
void* system_alloc_zeroed(void*, std::size_t alignment, std::size_t size) {
  return alignment <= kPlainAlignment ? std::calloc(1, size) : system_alloc_aligned(alignment, size, true);
}
void system_dealloc(void*, void* block, std::size_t alignment, std::size_t) {
  if (alignment <= kPlainAlignment) {
    std::free(block);
  } else {
    system_free_aligned(block);
  }
}
void* system_realloc(void*, void* block, std::size_t alignment, std::size_t old_size, std::size_t new_size) {
  if (alignment <= kPlainAlignment) return std::realloc(block, new_size);
  void* fresh = system_alloc_aligned(alignment, new_size, false);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
  system_free_aligned(block);
  return fresh;
}
constexpr AllocatorOps kSystemOps{system_alloc, system_dealloc, system_alloc_zeroed, system_realloc};

// ---------------------------------------------------------------------------------------
// The host's allocator: the data pointer is the stored HostAllocator.

void* host_alloc(void* data, std::size_t alignment, std::size_t size) {
  return static_cast<const HostAllocator*>(data)->alloc(alignment, size);
}
void* host_alloc_zeroed(void* data, std::size_t alignment, std::size_t size) {
  return static_cast<const HostAllocator*>(data)->alloc_zeroed(alignment, size);
}
void host_dealloc(void* data, void* block, std::size_t, std::size_t) {
  static_cast<const HostAllocator*>(data)->free(block);
}
void* host_realloc(void* data, void* block, std::size_t alignment, std::size_t, std::size_t new_size) {
  return static_cast<const HostAllocator*>(data)->realloc(block, alignment, new_size);
}
constexpr AllocatorOps kHostOps{host_alloc, host_dealloc, host_alloc_zeroed, host_realloc};

// ---------------------------------------------------------------------------------------
// The bulk heaps behind the block and secondary allocators. They serve from the default
// allocator (its first-class heaps belong to the thread that creates them, so one shared
// between threads is not sound) and report to the tracker themselves.

void* heap_alloc(void* data, std::size_t alignment, std::size_t size) {
  void* p = default_alloc(data, alignment, size);
  if (p != nullptr) track_alloc(p, size);
  return p;
}
void* heap_alloc_zeroed(void* data, std::size_t alignment, std::size_t size) {
  void* p = default_alloc_zeroed(data, alignment, size);
  if (p != nullptr) track_alloc(p, size);
  return p;
}
void heap_dealloc(void* data, void* block, std::size_t alignment, std::size_t size) {
  track_dealloc(block);
  default_dealloc(data, block, alignment, size);
}
void* heap_realloc(void* data, void* block, std::size_t alignment, std::size_t old_size, std::size_t new_size) {
  void* p = default_realloc(data, block, alignment, old_size, new_size);
  track_realloc(block, p, new_size);
  return p;
}
constexpr AllocatorOps kHeapOps{heap_alloc, heap_dealloc, heap_alloc_zeroed, heap_realloc};

struct HeapAllocator {
  const char* name;
};
HeapAllocator g_block_heap{"block"};
HeapAllocator g_secondary_heap{"secondary"};

// ---------------------------------------------------------------------------------------
// The process-wide cells

std::mutex g_host_mutex;
HostAllocator g_host{};
std::atomic<bool> g_host_filled{false};

std::once_flag g_process_once;
AllocatorHandle g_process_storage;
Choice g_process_choice = Choice::Default;
std::atomic<const AllocatorHandle*> g_process{nullptr};
std::atomic<bool> g_tracking{false};

bool env_contains(std::string_view word) {
  const auto value = env::raw("BREL_ALLOCATOR");
  return value && value->find(word) != std::string_view::npos;
}

const AllocatorHandle& chosen() {
  const AllocatorHandle* handle = g_process.load(std::memory_order_acquire);
  if (handle != nullptr) [[likely]] return *handle;
  std::call_once(g_process_once, [] {
    if (env_contains("tracking")) g_tracking.store(true);
    if (env_contains("system")) {
      g_process_storage = AllocatorHandle{nullptr, &kSystemOps};
      g_process_choice = Choice::System;
    } else {
      g_process_storage = AllocatorHandle{nullptr, &kDefaultOps};
      g_process_choice = Choice::Default;
    }
    g_process.store(&g_process_storage, std::memory_order_release);
  });
  return *g_process.load(std::memory_order_acquire);
}

[[noreturn]] void out_of_memory(std::size_t size) {
  runtime::fatal_stop(fmt::format("memory allocation of {} bytes failed", size));
}

// ---------------------------------------------------------------------------------------
// Tracking

thread_local bool t_tracker_guard = false;

class GuardScope {
 public:
  GuardScope() : entered_(!t_tracker_guard) { t_tracker_guard = true; }
  ~GuardScope() {
    if (entered_) t_tracker_guard = false;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

struct TrackingChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AllocationRecord> queue;
  bool receiver_gone = false;  // sends are dropped
};

std::once_flag g_channel_once;
TrackingChannel* g_channel = nullptr;
std::chrono::steady_clock::time_point g_clock_start;

void put_u64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void dump_thread(TrackingChannel* channel) {
  t_tracker_guard = true;
  const int fd = ::open("allocations.dmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Events are still recorded and sent; nobody takes them. Stop collecting them.
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
    channel->queue.clear();
    return;
  }
  for (;;) {
    AllocationRecord record;
    {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return !channel->queue.empty(); });
      record = channel->queue.front();
      channel->queue.pop_front();
    }
    unsigned char bytes[96];
    put_u64(bytes, record.time_us);
    put_u64(bytes + 8, record.address);
    put_u64(bytes + 16, static_cast<std::uint64_t>(record.size));
    put_u64(bytes + 24, 8);
    for (int i = 0; i < 8; ++i) put_u64(bytes + 32 + 8 * i, record.stack[i]);
    std::size_t written = 0;
    while (written < sizeof(bytes)) {
      const ssize_t n = ::write(fd, bytes + written, sizeof(bytes) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the record is lost
      written += static_cast<std::size_t>(n);
    }
  }
}

void send(const AllocationRecord& record) {
  {
    std::lock_guard lock(g_channel->mutex);
    if (g_channel->receiver_gone) return;
    g_channel->queue.push_back(record);
  }
  g_channel->ready.notify_one();
}

std::uint64_t elapsed_us() {
  const auto elapsed = std::chrono::steady_clock::now() - g_clock_start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000000u +
         static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

AllocationRecord make_record(const void* address, std::int64_t size,
                             const std::array<std::uint64_t, 8>& stack) {
  AllocationRecord record;
  record.address = reinterpret_cast<std::uint64_t>(address);
  record.size = size;
  record.stack = stack;
  return record;
}

void send_now(AllocationRecord record) {
  // The clock starts with the channel, at the first event.
  std::call_once(g_channel_once, [] {
    g_clock_start = std::chrono::steady_clock::now();
    g_channel = new TrackingChannel;
    try {
      std::thread(dump_thread, g_channel).detach();
    } catch (const std::system_error&) {
      runtime::fatal_stop("failed to spawn the allocation tracking thread");
    }
  });
  record.time_us = elapsed_us();
  send(record);
}

struct UnwindState {
  std::array<std::uint64_t, 8>* stack;
  int skip;
  int count;
};

_Unwind_Reason_Code unwind_step(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  const std::uint64_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  (*state->stack)[state->count++] = ip;
  return state->count == 8 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool set_host_allocator(const HostAllocator& host) {
  {
    std::lock_guard lock(g_host_mutex);
    if (g_host_filled.load()) return false;
    g_host = host;
    g_host_filled.store(true);
  }
  bool chose = false;
  std::call_once(g_process_once, [&] {
    g_process_storage = AllocatorHandle{&g_host, &kHostOps};
    g_process_choice = Choice::Host;
    g_process.store(&g_process_storage, std::memory_order_release);
    chose = true;
  });
  return chose;
}

AllocatorHandle process_allocator() { return chosen(); }

Choice process_choice() {
  (void)chosen();
  return g_process_choice;
}

bool tracking_enabled() {
  (void)chosen();
  return g_tracking.load(std::memory_order_relaxed);
}

AllocatorHandle block_allocator() {
  static const AllocatorHandle handle = [] {
    if (g_host_filled.load()) return AllocatorHandle{&g_host, &kHostOps};
    if (env_contains("system")) return AllocatorHandle{nullptr, &kSystemOps};
    return AllocatorHandle{&g_block_heap, &kHeapOps};
  }();
  return handle;
}

std::optional<AllocatorHandle> secondary_allocator() {
  static const std::optional<AllocatorHandle> handle = []() -> std::optional<AllocatorHandle> {
    if (g_host_filled.load() || env_contains("system")) return std::nullopt;
    return AllocatorHandle{&g_secondary_heap, &kHeapOps};
  }();
  return handle;
}

void* try_allocate(std::size_t size, std::size_t alignment) {
  const AllocatorHandle& handle = chosen();
  void* p = handle.alloc(alignment, size);
  if (g_tracking.load(std::memory_order_relaxed) && p != nullptr) track_alloc(p, size);
  return p;
}

void* try_allocate_zeroed(std::size_t size, std::size_t alignment) {
  const AllocatorHandle& handle = chosen();
  void* p = handle.alloc_zeroed(alignment, size);
  if (g_tracking.load(std::memory_order_relaxed) && p != nullptr) track_alloc(p, size);
  return p;
}

void* try_reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  const AllocatorHandle& handle = chosen();
  void* p = handle.realloc(block, alignment, old_size, new_size);
  if (g_tracking.load(std::memory_order_relaxed)) track_realloc(block, p, new_size);
  return p;
}

void* allocate(std::size_t size, std::size_t alignment) {
  void* p = try_allocate(size, alignment);
  if (p == nullptr) out_of_memory(size);
  return p;
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) {
  void* p = try_allocate_zeroed(size, alignment);
  if (p == nullptr) out_of_memory(size);
  return p;
}

void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  void* p = try_reallocate(block, old_size, alignment, new_size);
  if (p == nullptr) out_of_memory(new_size);
  return p;
}

void release(void* block, std::size_t size, std::size_t alignment) {
  if (block == nullptr) return;
  const AllocatorHandle& handle = chosen();
  if (g_tracking.load(std::memory_order_relaxed)) track_dealloc(block);
  handle.dealloc(block, alignment, size);
}

void finalize_default() { mi_collect(true); }

__attribute__((noinline)) std::array<std::uint64_t, 8> capture_stack() {
  std::array<std::uint64_t, 8> stack{};
  // Skip this routine and the tracker routine that called it.
  UnwindState state{&stack, 2, 0};
  _Unwind_Backtrace(unwind_step, &state);
  return stack;
}

__attribute__((noinline)) void track_alloc(const void* address, std::size_t size) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  GuardScope guard;
  if (!guard.entered()) return;
  send_now(make_record(address, static_cast<std::int64_t>(size), capture_stack()));
}

__attribute__((noinline)) void track_dealloc(const void* address) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  GuardScope guard;
  if (!guard.entered()) return;
  send_now(make_record(address, -1, capture_stack()));
}

__attribute__((noinline)) void track_realloc(const void* old_address, const void* new_address,
                                             std::size_t new_size) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  GuardScope guard;
  if (!guard.entered()) return;
  const auto stack = capture_stack();
  if (old_address != nullptr) send_now(make_record(old_address, -1, stack));
  if (new_address != nullptr) send_now(make_record(new_address, static_cast<std::int64_t>(new_size), stack));
}

}  // namespace brel_base::allocator
