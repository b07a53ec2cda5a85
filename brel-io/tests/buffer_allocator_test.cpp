// The I/O layer's byte buffers live in the process allocator, so that the host's
// allocator (and allocation tracking) sees them. Runs in a fresh child process: the
// host's allocator must be recorded before the process's first allocation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "brel-base/allocator/allocator.h"
#include "brel-io/buffer.h"

namespace buffer_allocator_test_cases {

namespace {

std::mutex g_mutex;
std::set<void*>* g_live = nullptr;
std::size_t g_handed_out = 0;
std::size_t g_foreign_frees = 0;

void* host_alloc(std::size_t alignment, std::size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) != 0) return nullptr;
  std::lock_guard lock(g_mutex);
  g_live->insert(p);
  ++g_handed_out;
  return p;
}
void* host_alloc_zeroed(std::size_t alignment, std::size_t size) {
  void* p = host_alloc(alignment, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
void host_free(void* block) {
  if (block == nullptr) return;
  {
    std::lock_guard lock(g_mutex);
    if (g_live->erase(block) == 0) {
      ++g_foreign_frees;
      return;
    }
  }
  std::free(block);
}
void* host_realloc(void*, std::size_t, std::size_t) { return nullptr; }  // buffers never grow

bool buffers_come_from_the_host_and_return_to_it() {
  g_live = new std::set<void*>;
  if (!brel_base::allocator::set_host_allocator({host_alloc, host_alloc_zeroed, host_realloc, host_free})) {
    return false;
  }
  bool ok = true;
  {
    brel_io::ByteBuf buf(4096);
    std::lock_guard lock(g_mutex);
    ok = ok && g_live->count(buf.data()) == 1;
  }
  {
    brel_io::Bytes bytes = brel_io::Bytes::copy_of("some content");
    brel_io::Bytes part = bytes.slice(5, 7);
    bytes = brel_io::Bytes();
    std::lock_guard lock(g_mutex);
    ok = ok && g_live->count(const_cast<uint8_t*>(part.data() - 5)) == 1 && part.as_text() == "content";
  }
  {
    // Buffers that stores fill in place come from the same allocator.
    brel_io::Bytes filled = brel_io::Bytes::allocate(64);
    std::lock_guard lock(g_mutex);
    ok = ok && g_live->count(filled.mutable_data()) == 1;
  }
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "handed out %zu, still out %zu, foreign frees %zu\n", g_handed_out, g_live->size(),
               g_foreign_frees);
  return ok && g_handed_out >= 2 && g_live->empty() && g_foreign_frees == 0;
}

}  // namespace

TEST(ByteBuffers, ComeFromTheProcessAllocatorAndReturnToIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ std::_Exit(buffers_come_from_the_host_and_return_to_it() ? 0 : 1); }, ::testing::ExitedWithCode(0),
              "");
}

}  // namespace buffer_allocator_test_cases
