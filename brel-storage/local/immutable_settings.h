// The settings of the local immutable store and the record of its "info" file: values
// shared by the store and its parts (index, payloads, maintenance).
#pragma once

#include <cstdint>

#include "brel-io/fs.h"

namespace brel_storage::local {

// The store's settings, fixed at open.
struct StoreSettings {
  uint64_t deferred_write_delay = 5;  // seconds
  uint64_t eviction_percent = 70;
  uint64_t compaction_percent = 70;
  uint64_t compaction_groups_per_step = 8;
  uint64_t initial_group_level = 1;
  uint64_t bucket_entry_threshold = 1000;
  uint8_t evictable_only = 1;
  uint8_t all_evictable = 0;
  uint8_t strict_match = 0;
  uint8_t write_evictable_promptly = 0;
  uint8_t verify_write = 0;
  uint8_t track_access = 1;
  // Every file of the store is reached through this (none: the default file system).
  brel_io::FsRef file_system;
};

// The store info file.
inline constexpr uint32_t kInfoMagic = 0x495F5349;  // "IS_I"
inline constexpr uint32_t kInfoVersion = 0;
struct StoreInfo {
  uint32_t magic = kInfoMagic;
  uint32_t version = kInfoVersion;
  uint32_t value = 0xFFFFFFFF;
};

}  // namespace brel_storage::local
