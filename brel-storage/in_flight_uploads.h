// The process-wide table of fragment uploads in flight. The first writer of a fragment
// enters it and leads; later writers of the same (partition, address) find the leader's
// token and wait on it; the leader releases the entry when its put ends, which fires the
// token.
#pragma once

#include <optional>

#include "brel-base/sync_event.h"
#include "brel-storage/fragment.h"

namespace brel_storage {

using brel_base::sync::CompletionToken;

struct InFlightKey {
  fragment::Partition partition{};
  fragment::Address address{};

  friend bool operator==(const InFlightKey&, const InFlightKey&) = default;
};

class InFlightUploads {
 public:
  struct Entered {
    CompletionToken token;
    bool leader;  // true: the entry is new and the caller must release it
  };

  // Inserts a fresh token under the key (the caller leads) or returns a clone of the
  // existing one (another writer leads).
  static Entered enter(const InFlightKey& key);
  // Removes the entry and fires its token after the shard is unlocked; does nothing when
  // there is none (and makes no table in a process that never entered one).
  static void release(const InFlightKey& key);
  // The entry's token, if any; never waits.
  static std::optional<CompletionToken> lookup(const InFlightKey& key);
};

// Releases a led entry when dropped, unless the key was handed on.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  explicit InFlightGuard(InFlightKey key) : key_(key) {}
  InFlightGuard(InFlightGuard&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  InFlightGuard& operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
      reset();
      key_ = std::exchange(other.key_, std::nullopt);
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { reset(); }

  void reset() {
    if (key_) InFlightUploads::release(*std::exchange(key_, std::nullopt));
  }
  explicit operator bool() const { return key_.has_value(); }

 private:
  std::optional<InFlightKey> key_;
};

}  // namespace brel_storage
