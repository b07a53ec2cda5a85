// What the write and read paths share about stores: a store's answer for one address, the
// counters of one operation's writes, and the default retry settings of store calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "brel-base/retry.h"
#include "brel-storage/fragment.h"

namespace brel_storage {

enum MatchKind : uint32_t {
  MatchNone = 0,
  MatchHash = 1,       // the hash is known under another partition and context
  MatchPartition = 2,  // the hash is known in this partition under another context
  MatchFull = 3,       // an entry for exactly this address
};

// A store's answer for one address. All zero bytes: MatchNone, both flags clear.
struct QueryMatch {
  uint32_t match_kind = MatchNone;
  fragment::Partition partition{};  // partition under which the match was found
  fragment::Context context{};      // context under which the match was found
  uint8_t has_payload = 0;          // the store holds the payload
  uint8_t durable = 0;              // the matched fragment is stored on the remote

  bool is_full() const { return match_kind == MatchFull; }
  friend bool operator==(const QueryMatch&, const QueryMatch&) = default;
};

// A stored fragment as a store serves it: the header and, when held, the payload.
struct StoredFragment {
  fragment::Fragment fragment;
  std::optional<Bytes> payload;
};

// A store's metadata answer: the header, the payload when served, and a match word that is
// zero when the store holds no usable record for the address.
struct StoredMetadata {
  fragment::Fragment fragment;
  std::optional<Bytes> payload;
  uint32_t match = 0;
};

// The counters of one operation's writes: 24 unsigned values changed by atomic additions.
struct FragmentWriteCounts {
  std::atomic<uint64_t> fragmentsProduced{0};
  std::atomic<uint64_t> fragmentContentBytes{0};
  std::atomic<uint64_t> fragmentsDeduplicated{0};
  std::atomic<uint64_t> deduplicatedContentBytes{0};
  std::atomic<uint64_t> fragmentsProcessed{0};
  std::atomic<uint64_t> processedContentBytes{0};
  std::atomic<uint64_t> dataFragments{0};
  std::atomic<uint64_t> dataPayloadBytes{0};
  std::atomic<uint64_t> dataContentBytes{0};
  std::atomic<uint64_t> fragmentlists{0};
  std::atomic<uint64_t> fragmentlistPayloadBytes{0};
  std::atomic<uint64_t> noPayloadFragments{0};
  std::atomic<uint64_t> noPayloadContentBytes{0};
  std::atomic<uint64_t> localWrites{0};
  std::atomic<uint64_t> localMetadataWrites{0};
  std::atomic<uint64_t> localPayloadWrites{0};
  std::atomic<uint64_t> localPayloadBytes{0};
  std::atomic<uint64_t> remoteWrites{0};
  std::atomic<uint64_t> remoteCopyWrites{0};
  std::atomic<uint64_t> remotePutWrites{0};
  std::atomic<uint64_t> remotePutBytes{0};
  std::atomic<uint64_t> remoteAlreadyDurable{0};
  std::atomic<uint64_t> localOnlyWrites{0};
  std::atomic<uint64_t> remoteUploadFailed{0};

  static constexpr size_t kCount = 24;
  // The counters in their order, as plain values.
  std::array<uint64_t, kCount> snapshot() const;
};

inline void count(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

// The maximum number of waits of the store retry settings: fixed once, 60.
uint64_t store_retry_attempts();
// Retry settings of store operations: 50 ms first delay, 1000 ms at most, jitter 0.5.
brel_base::retry::Backoff store_default_backoff();

}  // namespace brel_storage
