#pragma once

// A repository's metadata record: the six entries of its metadata block, all required.
//
//   "name"                 text
//   "description"          text
//   "default-branch"       16-byte branch id
//   "default-branch-name"  text
//   "creator"              text
//   "created"              unsigned 64-bit number

#include <array>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"

namespace brel_revision::repository {

struct RepositoryMetadata {
  std::string name;
  std::string description;
  std::array<std::uint8_t, 16> default_branch{};
  std::string default_branch_name;
  std::string creator;
  std::uint64_t created = 0;

  friend bool operator==(const RepositoryMetadata&, const RepositoryMetadata&) = default;
};

// The record from a block, the keys read in the order above; the first missing key or
// value of the wrong form fails with the frame "Failed to deserialize repository metadata".
metadata::Result<RepositoryMetadata> decode_repository_metadata(const metadata::Metadata& block);

// A new block with the six entries in the order above; a failure gets the frame "Failed to
// store repository metadata".
metadata::Result<metadata::Metadata> encode_repository_metadata(const RepositoryMetadata& record);

// Reads the block with the hash (at most 1 MiB) and decodes it. A failed read gets the
// frame "Repository not found".
asio::awaitable<metadata::Result<RepositoryMetadata>> read_repository_metadata(
    immutable::RepositoryRef repository, metadata::Hash hash,
    immutable::ReadOptions options = immutable::ReadOptions::standard());

}  // namespace brel_revision::repository
