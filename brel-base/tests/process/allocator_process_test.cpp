#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brel-base/allocator/allocator.h"
#include "brel-base/test_support/temp_dir.h"
#include "child.h"

namespace brel_base::allocator {
namespace {

using brel_test::ChildChecks;
namespace fs = std::filesystem;

// Runs the child in a fresh directory, where "allocations.dmp" would be written; the
// directory goes away with the guard.
struct TempDirGuard {
  test_support::TempDir dir{"brel-alloc"};
  TempDirGuard() { fs::current_path(dir.path()); }
  ~TempDirGuard() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
  }
};

struct DumpRecord {
  std::uint64_t time, address;
  std::int64_t size;
  std::uint64_t count;
  std::uint64_t stack[8];
};
static_assert(sizeof(DumpRecord) == 96);

// Waits until the dump holds at least `n` records and returns them.
std::vector<DumpRecord> read_dump(std::size_t n) {
  std::vector<DumpRecord> records;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::error_code ec;
    if (fs::exists("allocations.dmp", ec) && fs::file_size("allocations.dmp", ec) >= n * 96) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ifstream in("allocations.dmp", std::ios::binary);
  DumpRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof(r))) records.push_back(r);
  return records;
}

TEST(AllocatorChoice, FromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    Choice choice;
    bool tracking;
  };
  const Case cases[] = {
      {nullptr, Choice::Default, false},
      {"", Choice::Default, false},
      {"fast", Choice::Default, false},
      {"System", Choice::Default, false},  // case-sensitive
      {"system", Choice::System, false},
      {"x-system-tracking", Choice::System, true},
      {"tracking", Choice::Default, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_IN_CHILD([&](ChildChecks& checks) {
      TempDirGuard temp;
      if (c.value) {
        setenv("BREL_ALLOCATOR", c.value, 1);
      } else {
        unsetenv("BREL_ALLOCATOR");
      }
      // Blocks of every alignment come back aligned and usable.
      for (std::size_t alignment : {1, 8, 16, 64, 4096}) {
        auto* p = static_cast<unsigned char*>(allocate_zeroed(100, alignment));
        CHILD_CHECK_EQ(checks, reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
        CHILD_CHECK_EQ(checks, p[99], 0);
        std::memset(p, 7, 100);
        p = static_cast<unsigned char*>(reallocate(p, 100, alignment, 5000));
        CHILD_CHECK_EQ(checks, reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
        CHILD_CHECK_EQ(checks, p[99], 7);
        release(p, 5000, alignment);
      }
      CHILD_CHECK(checks, process_choice() == c.choice);
      CHILD_CHECK_EQ(checks, tracking_enabled(), c.tracking);
      if (c.tracking) {
        // 5 alignments x (allocation, release + allocation, release) = 20 records.
        CHILD_CHECK(checks, read_dump(20).size() >= 20);
      } else {
        CHILD_CHECK(checks, !fs::exists("allocations.dmp"));
      }
      CHILD_CHECK_EQ(checks, secondary_allocator().has_value(), c.choice != Choice::System);
    });
  }
}

TEST(AllocatorTracking, RecordsOfAReallocation) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    TempDirGuard temp;
    setenv("BREL_ALLOCATOR", "tracking", 1);
    void* a = allocate(32, 8);
    void* b = reallocate(a, 32, 8, 4096);
    release(b, 4096, 8);
    auto records = read_dump(4);
    CHILD_CHECK_EQ(checks, records.size(), 4u);
    if (records.size() != 4) return;
    CHILD_CHECK_EQ(checks, records[0].address, reinterpret_cast<std::uint64_t>(a));
    CHILD_CHECK_EQ(checks, records[0].size, 32);
    CHILD_CHECK_EQ(checks, records[1].address, reinterpret_cast<std::uint64_t>(a));
    CHILD_CHECK_EQ(checks, records[1].size, -1);
    CHILD_CHECK_EQ(checks, records[2].address, reinterpret_cast<std::uint64_t>(b));
    CHILD_CHECK_EQ(checks, records[2].size, 4096);
    CHILD_CHECK_EQ(checks, records[3].size, -1);
    CHILD_CHECK(checks, std::memcmp(records[1].stack, records[2].stack, sizeof(records[1].stack)) == 0);
    for (const auto& r : records) {
      CHILD_CHECK_EQ(checks, r.count, 8u);
      CHILD_CHECK(checks, r.stack[0] != 0);
    }
    CHILD_CHECK(checks, records[0].time <= records[3].time);
    // Bulk blocks from the block heap are recorded too.
    const auto before = read_dump(4).size();
    auto block = block_allocator();
    void* bulk = block.alloc(8, 3072);
    block.dealloc(bulk, 8, 3072);
    CHILD_CHECK_EQ(checks, read_dump(before + 2).size(), before + 2);
  });
}

std::atomic<int> g_host_calls{0};
void* host_alloc(std::size_t alignment, std::size_t size) {
  ++g_host_calls;
  return std::aligned_alloc(alignment < sizeof(void*) ? sizeof(void*) : alignment,
                            (size + alignment - 1) / alignment * alignment);
}
void* host_alloc_zeroed(std::size_t alignment, std::size_t size) {
  void* p = host_alloc(alignment, size);
  if (p) std::memset(p, 0, size);
  return p;
}
void* host_realloc(void* block, std::size_t, std::size_t new_size) {
  ++g_host_calls;
  return std::realloc(block, new_size);
}
void host_free(void* block) {
  ++g_host_calls;
  std::free(block);
}
constexpr HostAllocator kHost{host_alloc, host_alloc_zeroed, host_realloc, host_free};

TEST(AllocatorHost, BeforeAnyAllocation) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    TempDirGuard temp;
    setenv("BREL_ALLOCATOR", "system-tracking", 1);
    CHILD_CHECK(checks, set_host_allocator(kHost));
    CHILD_CHECK(checks, !set_host_allocator(kHost));
    release(allocate(10, 8), 10, 8);
    CHILD_CHECK_EQ(checks, g_host_calls.load(), 2);
    CHILD_CHECK(checks, process_choice() == Choice::Host);
    CHILD_CHECK(checks, !tracking_enabled());
    CHILD_CHECK(checks, block_allocator().data != nullptr && block_allocator().alloc(8, 8) != nullptr);
    CHILD_CHECK_EQ(checks, g_host_calls.load(), 3);
    CHILD_CHECK(checks, !secondary_allocator().has_value());
    CHILD_CHECK(checks, !fs::exists("allocations.dmp"));
  });
}

TEST(AllocatorHost, AfterAnAllocation) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    TempDirGuard temp;
    unsetenv("BREL_ALLOCATOR");
    release(allocate(10, 8), 10, 8);
    CHILD_CHECK(checks, !set_host_allocator(kHost));
    release(allocate(10, 8), 10, 8);
    CHILD_CHECK_EQ(checks, g_host_calls.load(), 0);
    CHILD_CHECK(checks, process_choice() == Choice::Default);
    // The block allocator, first used now, is the host's.
    block_allocator().dealloc(block_allocator().alloc(8, 64), 8, 64);
    CHILD_CHECK_EQ(checks, g_host_calls.load(), 2);
  });
}

TEST(AllocatorStd, ContainersUseTheProcessAllocator) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    CHILD_CHECK(checks, set_host_allocator(kHost));
    {
      std::vector<std::uint64_t, Allocator<std::uint64_t>> values;
      for (std::uint64_t i = 0; i < 1000; ++i) values.push_back(i);
      CHILD_CHECK_EQ(checks, values[999], 999u);
    }
    CHILD_CHECK(checks, g_host_calls.load() > 0);
  });
}

}  // namespace
}  // namespace brel_base::allocator
