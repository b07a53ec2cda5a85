#pragma once

// What a node discard reports: each discarded node goes to the recorder the caller gives
// (none, a progress count, or a change list), from whichever task discarded it, so the
// recorders are safe to share between tasks and reports arrive in completion order.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

struct DiscardRecorder {
  virtual ~DiscardRecorder() = default;
  virtual void record(std::uint32_t id, std::uint16_t flags) = 0;

 protected:
  static bool is_file(std::uint16_t flags) { return (flags & node::NodeFlags::File) != 0; }
};

// Two pairs of counters (files, other nodes), each discarded node adding 1 to one counter
// of each pair, chosen by its File flag.
struct DiscardProgress : DiscardRecorder {
  std::atomic<std::uint64_t> files[2] = {0, 0};
  std::atomic<std::uint64_t> others[2] = {0, 0};
  void record(std::uint32_t, std::uint16_t flags) override {
    for (int i = 0; i < 2; ++i) (is_file(flags) ? files[i] : others[i]).fetch_add(1, std::memory_order_relaxed);
  }
};

// The discarded nodes as changes (id and flags), their ids, and the counts of files and
// other nodes.
struct DiscardChanges : DiscardRecorder {
  std::mutex lock;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> changes;
  std::vector<std::uint32_t> ids;
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> others{0};
  void record(std::uint32_t id, std::uint16_t flags) override {
    {
      std::lock_guard g(lock);
      changes.emplace_back(id, flags);
      ids.push_back(id);
    }
    (is_file(flags) ? files : others).fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace brel_revision::state
