#pragma once

// The shared permit map of the clone, link, layer and realization work: a semaphore of
// 100 permits, a concurrent map (empty at first) and counters that start at zero. What
// the map and the counters hold is the business of the code that uses them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brel-base/sync.h"

namespace brel_revision::permit_map {

class PermitMap {
 public:
  static constexpr std::size_t kPermits = 100;

  static std::shared_ptr<PermitMap> make();

  const std::shared_ptr<brel_base::sync::Semaphore>& semaphore() const { return semaphore_; }

  // The map, one holder at a time.
  template <typename F>
  decltype(auto) with_map(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> second{0};
  std::atomic<bool> flag{false};
  std::array<std::atomic<std::uint64_t>, 7> counters{};

 private:
  PermitMap();
  std::shared_ptr<brel_base::sync::Semaphore> semaphore_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> map_;
};

}  // namespace brel_revision::permit_map
