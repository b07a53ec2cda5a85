#include "brel-storage/store_types.h"

namespace brel_storage {

std::array<uint64_t, FragmentWriteCounts::kCount> FragmentWriteCounts::snapshot() const {
  const std::atomic<uint64_t>* fields[kCount] = {
      &fragmentsProduced,     &fragmentContentBytes,     &fragmentsDeduplicated,
      &deduplicatedContentBytes, &fragmentsProcessed,    &processedContentBytes,
      &dataFragments,         &dataPayloadBytes,         &dataContentBytes,
      &fragmentlists,         &fragmentlistPayloadBytes, &noPayloadFragments,
      &noPayloadContentBytes, &localWrites,              &localMetadataWrites,
      &localPayloadWrites,    &localPayloadBytes,        &remoteWrites,
      &remoteCopyWrites,      &remotePutWrites,          &remotePutBytes,
      &remoteAlreadyDurable,  &localOnlyWrites,          &remoteUploadFailed,
  };
  std::array<uint64_t, kCount> out{};
  for (size_t i = 0; i < kCount; ++i) out[i] = fields[i]->load(std::memory_order_relaxed);
  return out;
}

uint64_t store_retry_attempts() {
  static const uint64_t attempts = 60;
  return attempts;
}

brel_base::retry::Backoff store_default_backoff() {
  brel_base::retry::Backoff b;
  b.delay_ms = 50;
  b.max_delay_ms = 1000;
  b.attempt = 0;
  b.max_attempts = store_retry_attempts();
  b.jitter = 0.5f;
  return b;
}

}  // namespace brel_storage
