#pragma once

// Change records: every node a commit touches is recorded as one 12-byte record in the
// commit's ChangeList; at the end of the commit the list's bytes become the revision's
// delta block (commit::write_delta_block), which later commits read back when they weave
// history.
//
// Record, little-endian, no padding, no header:
//   0  u32  node id in the committed state (block * 512 + slot)
//   4  u32  reserved, always 0
//   8  u16  action: 0 modify, 1 add, 2 delete, 3 move, 4 copy
//   10 u16  flags: bit 0 content modified (StagedModify), bit 1 merged (StagedMerge)
// Action from the node's staged flags, first match wins: StagedDelete -> delete,
// StagedAdd -> add, StagedMove -> move, StagedCopy -> copy, else modify.
// A delta block is the records laid end to end, in push order (which carries no meaning).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-storage/write_tracker.h"

namespace brel_revision::change {

enum class ChangeAction : std::uint16_t { Modify = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

inline constexpr std::size_t kChangeRecordBytes = 12;
inline constexpr std::uint16_t kChangeContentModified = 0x1;
inline constexpr std::uint16_t kChangeMerged = 0x2;

struct ChangeRecord {
  std::uint32_t node = 0;
  ChangeAction action = ChangeAction::Modify;
  std::uint16_t flags = 0;

  // The record of a node from its staged flags (rules at the top).
  static ChangeRecord from_node_flags(std::uint32_t node, std::uint16_t node_flags);
  std::array<std::uint8_t, kChangeRecordBytes> encode() const;
  // `bytes` holds at least 12 bytes.
  static ChangeRecord decode(const std::uint8_t* bytes);

  std::uint32_t block() const { return node / 512; }
  std::uint32_t slot() const { return node % 512; }
  friend bool operator==(const ChangeRecord&, const ChangeRecord&) = default;
};

// The records of a delta block, in order; trailing bytes short of a record are ignored.
std::vector<ChangeRecord> decode_delta_block(std::span<const std::uint8_t> bytes);

// One commit's change records, shared by all its tasks. A push is atomic with respect to
// other pushes and to take(); the lock is held only for the append.
class ChangeList {
 public:
  // Appends the record of `node` derived from its staged flags. Never fails.
  void push(std::uint32_t node, std::uint16_t node_flags);
  // All bytes pushed so far; the list is left empty.
  std::vector<std::uint8_t> take();
  // A copy of the bytes pushed so far (tests, diagnostics).
  std::vector<std::uint8_t> bytes() const;
  std::size_t record_count() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::uint8_t> bytes_;
};
using ChangeListRef = std::shared_ptr<ChangeList>;

// Whether a diff change concerns a directory: the flags of the new side's node (when it
// names a node other than 0 and 0xFFFFFFFF), else of the old side's, have neither File nor
// Link. Fails when that node's block cannot be loaded.
asio::awaitable<state::StateResult<bool>> is_directory(const state::DiffEntry& change);

}  // namespace brel_revision::change

namespace brel_revision::commit {

template <class T>
using CommitResult = brel_error_set::Result<T, brel_error_set::CommitError>;

// Writes the list's records as the state's delta block and records it in the tree header:
// takes every byte out of the list; with records, stores them as one immutable object
// (fixed 262144-byte chunks, an all-zero context, registered with the tracker when one is
// given; failure: "Failed writing delta block to immutable store"); without records the
// hash is all zero and nothing is written. Then State::set_delta_block with the hash and
// the record count ("Failed setting delta block in state"). An object already written
// stays in the store when the second step fails.
asio::awaitable<CommitResult<void>> write_delta_block(immutable::RepositoryRef repository, state::StateRef state,
                                                      change::ChangeListRef changes,
                                                      brel_storage::WriteTrackerRef tracker);

}  // namespace brel_revision::commit
