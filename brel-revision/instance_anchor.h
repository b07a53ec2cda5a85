#pragma once

// The anchors of a working instance: which stored state its working tree stands on (the
// current anchor, with the branch it is on) and which state holds its staged changes (the
// staged anchor). They are three records of the repository's mutable store, in the
// repository's partition, kind 0, 32-byte values, keyed by the instance id:
//
//   "anchor-current"          the 32-byte hash of the current state's address
//   "anchor-current-branch"   the 16-byte branch id, then 16 zero bytes
//   "anchor-staged"           the 32-byte hash of the staged state's address
//
// Key: BLAKE3 of "yoz", the record name and the instance id as 32 lower-case hexadecimal
// digits, one after the other. A value of 32 zero bytes reads as absent; writing zeros is
// how a record is cleared.
//
// Older working copies kept the anchors as the files "current" and "staged" in the dot
// directory (state_anchor.h). The loads read them when the records are absent; opening a
// repository moves them into the store (`migrate_legacy_anchors`).
//
// A failed load of a record is returned, never taken for an absent record: reading an
// older anchor from a stale file because the store could not answer would put the working
// copy on the wrong state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/immutable.h"
#include "brel-revision/metadata_key.h"
#include "brel-storage/fragment.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_revision::instance {

using Id = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;
using brel_storage::fragment::Address;

template <class T>
using AnchorResult = brel_error_set::Result<T, brel_error_set::AnchorError>;

inline constexpr std::string_view kAnchorCurrent = "anchor-current";
inline constexpr std::string_view kAnchorCurrentBranch = "anchor-current-branch";
inline constexpr std::string_view kAnchorStaged = "anchor-staged";
inline constexpr std::string_view kLegacyCurrentFile = "current";
inline constexpr std::string_view kLegacyStagedFile = "staged";
inline constexpr std::string_view kInstanceFile = "instance";

// What the anchor records and the instance registry need of an open repository. The
// repository handle fills it; tests build it from fakes.
struct InstanceRepository {
  Id id{};                                // the repository id: the partition of every record
  Id instance{};                          // this working copy's instance id
  brel_storage::MutableStoreRef records;  // the local mutable store
  immutable::RepositoryRef content;       // the local immutable store (registration blocks)
  bool writable = true;                   // false: every store fails with WriteRequired
  std::optional<std::filesystem::path> dot_directory;
  branch::BranchRemoteRef branch_remote;  // for branch names of other instances; may be null
};
using InstanceRepositoryRef = std::shared_ptr<const InstanceRepository>;

// The key of an anchor record ("yoz", name, instance id), kind 0.
metadata::MetadataKey anchor_key(std::string_view name, const Id& instance);

// What may be learned of any instance's position without loading a state: the branch
// name (empty when not found), the branch id and the current hash (zero when absent).
struct InstanceAnchorInfo {
  std::string branch_name;
  Id branch{};
  Hash current{};
  friend bool operator==(const InstanceAnchorInfo&, const InstanceAnchorInfo&) = default;
};

// The current anchor: the "anchor-current" hash (zero when absent) with the
// "anchor-current-branch" id as context. Without a branch record, the legacy file
// "current" (its 48 bytes as read, debug line "Loaded current anchor from legacy file
// (mutable store keys absent)"); no dot directory: InvalidArguments "repository context
// has no dot brel path"; no readable file: Internal "anchor branch is missing". A failed
// record load fails with "failed to load current anchor" / "failed to load current anchor
// branch".
asio::awaitable<AnchorResult<Address>> load_current_anchor(InstanceRepositoryRef repository);

// The staged anchor, or none. Without a record, the first 32 bytes of the legacy file
// "staged" when it can be read and they are not all zero. No dot directory:
// InvalidArguments as above. A failed record load fails with "failed to load staged
// anchor".
asio::awaitable<AnchorResult<std::optional<Hash>>> load_staged_anchor(InstanceRepositoryRef repository);

// Writes one record. Without write access WriteRequired before the store is touched; a
// store failure gets "failed to store current anchor", "failed to store current anchor
// branch" or "failed to store staged anchor". A zero staged hash clears the staged anchor.
asio::awaitable<AnchorResult<void>> store_current_anchor(InstanceRepositoryRef repository, Hash hash);
asio::awaitable<AnchorResult<void>> store_current_anchor_branch(InstanceRepositoryRef repository, Id branch);
asio::awaitable<AnchorResult<void>> store_staged_anchor(InstanceRepositoryRef repository, Hash hash);

// The position of the instance `instance` (any instance of the store). Never fails: what
// cannot be read stays empty or zero.
asio::awaitable<InstanceAnchorInfo> load_anchor_info(InstanceRepositoryRef repository, Id instance);

// What the migration did.
struct AnchorMigration {
  bool current = false;  // "current" was stored and its file removed (or its removal tried)
  bool staged = false;   // the same for "staged"
};

// Moves the legacy files into the records; run by the repository open once the instance
// is known and registered. "current": a read failure fails with "Failed to deserialize
// repository anchor"; its branch then its hash are stored, a failure fails with "Failed to
// serialize repository anchor". "staged": read and store failures are warnings and the
// file stays. Then, when anything was stored, `flush` (when given) runs (its failure is
// returned and the files stay); only after it are the migrated files removed (a failed
// removal is a warning). Without a dot directory there is nothing to migrate.
using FlushStores = std::function<asio::awaitable<AnchorResult<void>>()>;
asio::awaitable<AnchorResult<AnchorMigration>> migrate_legacy_anchors(InstanceRepositoryRef repository,
                                                                      FlushStores flush);

}  // namespace brel_revision::instance
