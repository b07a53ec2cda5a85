// With the host's allocator installed, every block the library hands the host comes from
// it and goes back to it. Runs in a fresh child process: the allocator must be installed
// before the library's first allocation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

namespace {

// A counting allocator: knows every block it handed out and not yet got back. A block it
// never handed out is counted and left alone.
struct Counting {
  std::mutex mutex;
  std::map<void*, size_t> live;
  std::set<void*> returned;
  size_t foreign_frees = 0;

  static Counting& get() {
    static Counting* c = new Counting;
    return *c;
  }
  bool holds(const void* p) {
    std::lock_guard lock(mutex);
    return live.count(const_cast<void*>(p)) != 0;
  }
  bool got_back(const void* p) {
    std::lock_guard lock(mutex);
    return returned.count(const_cast<void*>(p)) != 0;
  }
};

void* counting_alloc(size_t alignment, size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  auto& c = Counting::get();
  std::lock_guard lock(c.mutex);
  c.live[p] = size;
  c.returned.erase(p);
  return p;
}
void* counting_alloc_zeroed(size_t alignment, size_t size) {
  void* p = counting_alloc(alignment, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
void counting_free(void* block) {
  if (block == nullptr) return;
  auto& c = Counting::get();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.live.find(block);
    if (it == c.live.end()) {
      ++c.foreign_frees;
      return;
    }
    c.live.erase(it);
    c.returned.insert(block);
  }
  std::free(block);
}
void* counting_realloc(void* block, size_t alignment, size_t new_size) {
  size_t old_size = 0;
  {
    auto& c = Counting::get();
    std::lock_guard lock(c.mutex);
    auto it = c.live.find(block);
    if (it == c.live.end()) {
      ++c.foreign_frees;
      return nullptr;
    }
    old_size = it->second;
  }
  void* fresh = counting_alloc(alignment, new_size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
  counting_free(block);
  return fresh;
}

// The blocks of the error detail of the call's complete event.
struct Detail {
  std::mutex mutex;
  std::vector<const void*> blocks;
  bool all_from_host = true;

  static void record(const BrelEvent* event, void* context) {
    if (event->kind != BREL_EVENT_COMPLETE) return;
    auto* self = static_cast<Detail*>(context);
    std::lock_guard lock(self->mutex);
    const BrelErrorDetail& d = event->data.complete.detail;
    self->blocks.push_back(d.message);
    if (d.trace_locations != nullptr) {
      self->blocks.push_back(d.trace_locations);
      for (uint64_t i = 0; i < d.trace_locations_len; ++i) {
        self->blocks.push_back(d.trace_locations[i].file);
        if (d.trace_locations[i].context != nullptr) self->blocks.push_back(d.trace_locations[i].context);
      }
    }
    for (const void* b : self->blocks) {
      if (!Counting::get().holds(b)) {
        std::fprintf(stderr, "block %p of the error detail is not the host's\n", b);
        self->all_from_host = false;
      }
    }
  }
};

bool error_detail_comes_from_the_host_and_returns_to_it() {
  if (brel_set_allocator(counting_alloc, counting_alloc_zeroed, counting_realloc, counting_free) != 0) {
    std::fprintf(stderr, "the allocator was not installed\n");
    return false;
  }
  Detail detail;
  BrelGlobals globals{};
  const std::string no_repository = host::Scratch::get().root_text;
  globals.repository_path = host::text(no_repository);
  BrelFileStageArgs args{};
  if (brel_file_stage(&globals, &args, BrelCallback{&detail, &Detail::record}) != 89) return false;
  std::lock_guard lock(detail.mutex);
  if (detail.blocks.size() < 3 || !detail.all_from_host) return false;  // message, trace array, one file
  // Released after the callback returned; the end event may overtake the release.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const void* b : detail.blocks) {
    while (!Counting::get().got_back(b) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!Counting::get().got_back(b)) {
      std::fprintf(stderr, "block %p of the error detail did not come back\n", b);
      return false;
    }
  }
  std::lock_guard counting(Counting::get().mutex);
  std::fprintf(stderr, "foreign frees %zu\n", Counting::get().foreign_frees);
  return Counting::get().foreign_frees == 0;
}

}  // namespace

TEST(AllocatorExport, ErrorDetailsComeFromTheHostAllocatorAndReturnToIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ std::_Exit(error_detail_comes_from_the_host_and_returns_to_it() ? 0 : 1); },
              ::testing::ExitedWithCode(0), "");
}
