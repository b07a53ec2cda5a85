// The process allocator and allocation tracking.
//
// Every ordinary heap allocation of the library's own buffers, bulk-data containers and
// everything handed to the host goes through one process allocator, chosen once at the
// first allocation: the host's (brel_set_allocator, before that moment), the C library's
// ("system" in BREL_ALLOCATOR) or the default allocator. "tracking" in BREL_ALLOCATOR
// records every allocation and release, with a short call stack, in "allocations.dmp".
//
// The process-wide operator new/delete are left alone: the C++ runtime and the shared
// libraries we link allocate and free across that boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

namespace brel_base::allocator {

// The four operations of an allocator, on its data pointer. Alignments are powers of
// two; sizes are never zero. A null result means failure (the old block of a failed
// realloc stays valid).
struct AllocatorOps {
  void* (*alloc)(void* data, std::size_t alignment, std::size_t size);
  void (*dealloc)(void* data, void* block, std::size_t alignment, std::size_t size);
  void* (*alloc_zeroed)(void* data, std::size_t alignment, std::size_t size);
  void* (*realloc)(void* data, void* block, std::size_t alignment, std::size_t old_size,
                   std::size_t new_size);
};

// How the library sees any allocator.
struct AllocatorHandle {
  void* data = nullptr;
  const AllocatorOps* ops = nullptr;

  void* alloc(std::size_t alignment, std::size_t size) const { return ops->alloc(data, alignment, size); }
  void* alloc_zeroed(std::size_t alignment, std::size_t size) const {
    return ops->alloc_zeroed(data, alignment, size);
  }
  void dealloc(void* block, std::size_t alignment, std::size_t size) const {
    ops->dealloc(data, block, alignment, size);
  }
  void* realloc(void* block, std::size_t alignment, std::size_t old_size, std::size_t new_size) const {
    return ops->realloc(data, block, alignment, old_size, new_size);
  }
  friend bool operator==(const AllocatorHandle& a, const AllocatorHandle& b) {
    return a.data == b.data && a.ops == b.ops;
  }
};

// The host's allocator: four C functions.
struct HostAllocator {
  void* (*alloc)(std::size_t alignment, std::size_t size);
  void* (*alloc_zeroed)(std::size_t alignment, std::size_t size);
  void* (*realloc)(void* block, std::size_t alignment, std::size_t new_size);
  void (*free)(void* block);
};

enum class Choice { Default, System, Host };

// Records the host's allocator (first call only). True when it became the process
// allocator (no allocation had happened yet).
bool set_host_allocator(const HostAllocator& host);

// The process allocator, chosen on first use.
AllocatorHandle process_allocator();
Choice process_choice();
bool tracking_enabled();

// The allocator of bulk blocks (segmented vectors): the host's when recorded, else the
// C library's with "system", else the block heap of the default allocator.
AllocatorHandle block_allocator();
// The allocator of the revision state's large tables and name buffers; absent when the
// host's allocator is recorded or "system" is chosen.
std::optional<AllocatorHandle> secondary_allocator();

// Process allocator entry points. A null result of the allocator is a fatal stop that
// names the size; the try_ forms return null instead.
void* allocate(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size, std::size_t alignment);
void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);
void release(void* block, std::size_t size, std::size_t alignment);
void* try_allocate(std::size_t size, std::size_t alignment);
void* try_allocate_zeroed(std::size_t size, std::size_t alignment);
void* try_reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);

// Releases the default allocator's cached memory at shutdown.
void finalize_default();

// The tracker (only records while tracking is on; never records its own allocations).
void track_alloc(const void* address, std::size_t size);
void track_dealloc(const void* address);
void track_realloc(const void* old_address, const void* new_address, std::size_t new_size);
// Up to 8 return addresses, innermost first, the capturing frames skipped; 0 where the
// stack is shorter.
std::array<std::uint64_t, 8> capture_stack();

// One tracked event; 96 bytes in "allocations.dmp": time, address, size (-1 for a
// release), the count 8, then the 8 stack entries, all little-endian 64-bit.
struct AllocationRecord {
  std::uint64_t time_us = 0;
  std::uint64_t address = 0;
  std::int64_t size = 0;
  std::array<std::uint64_t, 8> stack{};
};

// A standard allocator over the process allocator, for containers of the library's own
// data (`std::vector<std::byte, allocator::Allocator<std::byte>>`).
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n == 0 ? 1 : n * sizeof(T);
    return static_cast<T*>(allocator::allocate(bytes, alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    allocator::release(p, n == 0 ? 1 : n * sizeof(T), alignof(T));
  }
  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace brel_base::allocator
