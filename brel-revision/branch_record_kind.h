#pragma once

// Recognising what a record of the mutable store is: the scan of the local mutable store
// sorts every record it meets into one of the record kinds of the branch and repository
// layer (RecordKind). A record whose value names a block of the content store is told by
// that block; any other record by what its value maps to in the local store.
//
// The debug records of both go to "brel_revision::store::mutable", each naming the
// record's key first.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"

namespace brel_revision::branch {

// One record of the mutable-store scan; the classification sets `kind` (a RecordKind).
struct MutableScanEntry {
  brel_storage::MutableKey key{};
  Value value{};
  std::uint8_t kind = 0;
};

// The value under the key in the repository's partition of its local mutable store; a
// missing record, or one holding zeros, fails with NotFound naming the key. Nothing else
// is asked.
asio::awaitable<Result<Value>> load_local_value(RepositoryRef repository, RecordKey key);

// For a record whose value is the hash of a stored block: BranchMetadata when the block is
// a metadata block with a readable "stack", "parent" (16 bytes), "branch-point" (32 bytes),
// "category" (text) or "protect" (1 byte); else RepositoryMetadata for a "default-branch"
// (16 bytes) or "description" (text); else BranchLatestPointer when the block loads as a
// revision state; else Untyped. What cannot be read moves on to the next rule.
asio::awaitable<void> classify_immutable_record(RepositoryRef repository, MutableScanEntry& entry);

// For any other record: a value of 16 bytes and 16 zero bytes may be a name record; it is
// BranchNameToId when the id has a local "branch-metadata" record, else RepositoryNameToId
// when it has a local "repository-metadata" record, else Untyped, like every other value.
asio::awaitable<void> classify_plain_record(RepositoryRef repository, MutableScanEntry& entry);

}  // namespace brel_revision::branch
