#include "brel-base/allocator/heapbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using brel_base::allocator::AllocatorHandle;
using brel_base::allocator::AllocatorOps;
using brel_base::allocator::HeapBuf;

namespace {

// An allocator that records every block it hands out and takes back.
struct CountingAllocator {
  std::map<void*, std::size_t> live;
  std::vector<std::size_t> allocs, deallocs;
  std::vector<std::size_t> alignments;

  static void* alloc(void* d, std::size_t align, std::size_t size) {
    auto* self = static_cast<CountingAllocator*>(d);
    void* p = std::malloc(size);
    self->live[p] = size;
    self->allocs.push_back(size);
    self->alignments.push_back(align);
    return p;
  }
  static void dealloc(void* d, void* p, std::size_t align, std::size_t size) {
    auto* self = static_cast<CountingAllocator*>(d);
    EXPECT_EQ(self->live.at(p), size);
    EXPECT_EQ(align, 1u);
    self->live.erase(p);
    self->deallocs.push_back(size);
    std::free(p);
  }
  static void* alloc_zeroed(void* d, std::size_t align, std::size_t size) {
    return alloc(d, align, size);
  }
  static void* realloc(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }

  static constexpr AllocatorOps kOps{alloc, dealloc, alloc_zeroed, realloc};
  AllocatorHandle handle() { return {this, &kOps}; }
};

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace

TEST(HeapBuf, GrowthFigures) {
  CountingAllocator a;
  auto buf = HeapBuf::with_capacity_in(8, a.handle());
  buf.extend_from_slice(std::string_view("12345678"));
  EXPECT_EQ(buf.capacity(), 8u);
  buf.extend_from_slice(std::string_view("abcdefghij"));  // needs 18 > 2 x 8
  EXPECT_EQ(buf.capacity(), 18u);
  buf.extend_from_slice(std::string_view("!"));  // needs 19: doubles to 36
  EXPECT_EQ(buf.capacity(), 36u);
  buf.extend_from_slice(std::string_view(""));
  EXPECT_EQ(buf.as_text(), "12345678abcdefghij!");
  EXPECT_EQ(buf.size(), 19u);
  // Every growth takes a fresh block of exactly the new capacity and returns the old one.
  EXPECT_EQ(a.allocs, (std::vector<std::size_t>{8, 18, 36}));
  EXPECT_EQ(a.deallocs, (std::vector<std::size_t>{8, 18}));
  EXPECT_EQ(a.alignments, (std::vector<std::size_t>{1, 1, 1}));
  buf.drop();
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_NE(buf.data(), nullptr);
  EXPECT_TRUE(a.live.empty());
  buf.drop();  // a second release does nothing
  EXPECT_EQ(a.deallocs.size(), 3u);
}

TEST(HeapBuf, BoundAllocatorGetsItsBlockBack) {
  CountingAllocator secondary;
  {
    auto buf = HeapBuf::with_capacity_in(8176, secondary.handle());
    EXPECT_EQ(secondary.allocs, std::vector<std::size_t>{8176});
    EXPECT_EQ(buf.size(), 0u);
    HeapBuf moved = std::move(buf);
    EXPECT_EQ(moved.capacity(), 8176u);
    EXPECT_EQ(buf.capacity(), 0u);
  }
  EXPECT_EQ(secondary.deallocs, std::vector<std::size_t>{8176});
  EXPECT_TRUE(secondary.live.empty());

  // No block is taken for capacity 0; the first append grows to exactly what it needs.
  auto empty = HeapBuf::with_capacity_in(0, secondary.handle());
  EXPECT_EQ(secondary.allocs.size(), 1u);
  empty.extend_from_slice(std::string_view("abc"));
  EXPECT_EQ(empty.capacity(), 3u);
}

TEST(HeapBuf, FromSliceAndProcessAllocator) {
  const std::string name = "src/lib/node.cpp";
  auto buf = HeapBuf::from_slice_in(bytes_of(name), std::nullopt);
  EXPECT_EQ(buf.capacity(), name.size());
  EXPECT_EQ(buf.as_text(), name);
  buf.extend_from_slice(std::string_view("/x"));
  EXPECT_EQ(buf.capacity(), 2 * name.size());
  EXPECT_EQ(buf.as_text(), name + "/x");
  buf.grow_to(100);
  EXPECT_EQ(buf.capacity(), 100u);
  EXPECT_EQ(buf.as_text(), name + "/x");

  auto none = HeapBuf::from_slice_in({}, std::nullopt);
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_EQ(none.size(), 0u);
}

TEST(HeapBufDeathTest, CapacityLimits) {
  auto buf = HeapBuf::with_capacity_in(4, std::nullopt);
  buf.extend_from_slice(std::string_view("abcd"));
  EXPECT_DEATH(buf.grow_to(HeapBuf::kMaxCapacity + 1),
               "node name buffer capacity overflows a layout");
  EXPECT_DEATH(buf.grow_to(2), "cannot shrink below its length");
}
