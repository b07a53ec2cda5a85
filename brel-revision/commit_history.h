#pragma once

// The history weave of a commit: every file-metadata entry of a node that the parent
// revision changed gets a pointer back to that change (branch history), and on a merge
// the nodes the merge brought in point to their change on the merged line (merge
// history). The weave also numbers the revision: one above the larger parent number, 1
// for a revision without parents.
//
// It runs after the commit has stored the revision's delta block and before the state is
// written; it changes only file-metadata entries (bytes 48 to 127), the dirty lists and
// the revision number.

#include <array>
#include <span>
#include <vector>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_revision_types.h"
#include "brel-revision/state.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

// The last 80 bytes of a file-metadata entry.
struct FileHistory {
  static constexpr std::size_t kOffset = 48;
  static constexpr std::size_t kBytes = 80;

  Hash branch_revision{};  // +48: where the node last changed on the parent line
  Hash merge_revision{};   // +80: where it last changed on the merged line
  std::uint32_t branch_node = 0;  // +112
  std::uint32_t merge_node = 0;   // +116
  std::uint16_t branch_action = 0;  // +120
  std::uint16_t merge_action = 0;   // +122
  std::uint16_t branch_bits = 0;    // +124
  std::uint16_t merge_bits = 0;     // +126: bit 1 set by every merge link

  static FileHistory read(const state::FileMetadataEntry& entry);
  void write(state::FileMetadataEntry& entry) const;
  void write(std::uint8_t* entry) const;
  friend bool operator==(const FileHistory&, const FileHistory&) = default;
};


// Weaves the history into `state` (the revision being committed, its parents set in its
// header). `dry_run` only silences the closing info line.
asio::awaitable<CommitResult<void>> weave_history(state::StateRef state, immutable::RepositoryRef repository,
                                                  bool dry_run);

}  // namespace brel_revision::commit
