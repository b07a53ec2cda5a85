#pragma once

// A branch's metadata block: the entries the system writes into it, their readers, and
// finding, reading and storing the block through the branch's "branch-metadata" record.
//
//   key             tag   value
//   "id"            255   the 16-byte branch id
//   "name"          6     the branch name
//   "category"      6     "personal" marks a personal branch
//   "creator"       6     who created the branch
//   "created"       5     creation time, unsigned 64-bit little-endian, as the creator gave it
//   "protect"       2     one byte: 0 not protected, anything else protected
//   "stack"         255   48-byte entries back to back, nearest parent first
//   "parent"        3     older form of entry 0's parent, still written beside "stack"
//   "branch-point"  4     older form of entry 0's branch point, still written beside "stack"
//
// The block lives at (hash, 16 zero bytes) in the content store and is replaced, never
// edited: a change writes a new block and points the record at it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"
#include "brel-revision/metadata.h"

namespace brel_revision::branch {

using metadata::Metadata;

// Fills a new branch's block: "id", "name", "category", "creator", "created", "protect"
// (0) in that order, then, for a non-empty stack, "stack", "parent" and "branch-point".
// The first failing write stops it with that step's message; a failure of "parent" or
// "branch-point" is dropped.
Result<void> populate_metadata(Metadata& metadata, const Id& id, std::string_view name, std::string_view category,
                               std::string_view creator, std::uint64_t created, std::vector<BranchStackEntry> stack);

// Completes a block written before these keys existed: "category" and "creator" are
// written when missing or not UTF-8, "created" when missing or not 8 bytes. True when one
// was written.
Result<bool> patch_metadata(Metadata& metadata, std::string_view category, std::string_view creator,
                            std::uint64_t created);

// The text of "name", "category" or "creator" (UTF-8 whatever the tag): a missing key or
// bytes that are not UTF-8 fail with the reader's message.
Result<std::string> read_name(const Metadata& metadata);
Result<std::string> read_category(const Metadata& metadata);
Result<std::string> read_creator(const Metadata& metadata);
// "created" when it is exactly 8 bytes, else 0.
std::uint64_t read_created(const Metadata& metadata);
// "stack" when present, whatever its tag; else one entry {"branch-point" or zeros,
// "parent"} for a 16-byte non-zero "parent"; else none.
std::vector<BranchStackEntry> read_stack(const Metadata& metadata);

// The hash of the branch's block: the "branch-metadata" record, else the server's
// non-zero answer (not written locally), else the record's failure.
asio::awaitable<Result<Hash>> load_branch_metadata_hash(RepositoryRef repository, Id branch);
// Reads and decodes the block (at most 1 MiB); a failure gains "Failed to deserialize
// branch metadata".
asio::awaitable<Result<Metadata>> read_branch_metadata_block(RepositoryRef repository, Hash hash);
// The hash, then the block; the first failure is returned.
asio::awaitable<Result<Metadata>> fetch_branch_metadata(RepositoryRef repository, Id branch);
// As fetch_branch_metadata; when that fails and the server knows the branch, the server's
// hash is stored as the branch's record first (whatever it is) and its block read.
asio::awaitable<Result<Metadata>> load_branch_metadata(RepositoryRef repository, Id branch);
// Stores the "branch-metadata" record.
asio::awaitable<Result<void>> store_branch_metadata_hash(RepositoryRef repository, Id branch, Hash hash);
// Writes the block (an empty block writes nothing and is the zero hash), then points the
// record at it; the hash of the block.
asio::awaitable<Result<Hash>> store_branch_metadata(RepositoryRef repository, Id branch, Metadata metadata);

}  // namespace brel_revision::branch
