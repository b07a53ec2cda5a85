#pragma once

// Storing a State: bottom-up, so that every stored item names only items stored before
// it: changed node blocks (with their name blobs), the node-block hash list, changed
// file-metadata blocks, the file-metadata hash list, the tree header, and last the state
// data record. Unchanged items keep their hashes through the lists and headers in memory.
//
// Per-block work runs as tasks, each holding one of the process-wide state task permits
// (task_permits()), so a state with many changed blocks never has more than that many
// block writes under way.

#include <cstdint>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

// Stores the state when it is modified and returns the hash of its state data record;
// a state that is not modified returns its own address and writes nothing. The modified
// bit and the dirty marks are cleared only once the record is stored, and only when no
// change was made to the state while the write ran; a failed write keeps them all.
asio::awaitable<StateResult<Hash>> write_all(StateRef state, Repository repository);

// Fetches the block, sets its dirty mark and registers it as dirty, whatever its mark was.
asio::awaitable<StateResult<NodeBlockHandle>> mark_block_for_rewrite(StateRef state, Repository repository,
                                                                     std::uint64_t index);

// Stores one file-metadata block image (65,568 bytes, as held); its address and index.
asio::awaitable<StateResult<std::pair<Address, std::uint64_t>>> serialize_file_metadata_block(
    FileMetadataBlockHandle block, Repository repository, std::uint64_t index);

}  // namespace brel_revision::state
