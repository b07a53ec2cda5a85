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
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"
#include "brel-storage/local/mutable_store_interface.h"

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

// The server's side of the repository metadata: the hash of the metadata block its
// repository record holds. A repository without a remote has none, and every path that
// would ask the server goes on as if the server had failed.
class RepositoryRemote {
 public:
  virtual ~RepositoryRemote() = default;
  // The metadata hash of the server's record of the repository with this id. A connection
  // whose set-up failed, or one without a repository service, fails here.
  virtual asio::awaitable<metadata::Result<metadata::Hash>> repository_metadata_hash(
      std::array<std::uint8_t, 16> repository_id) = 0;
};
using RepositoryRemoteRef = std::shared_ptr<RepositoryRemote>;

// What loading and storing the metadata record needs of a repository: its id (the
// partition and an input of the key), its mutable store, whether it may be written, and
// its remote, if any.
struct MetadataRecordAccess {
  std::array<std::uint8_t, 16> id{};
  brel_storage::MutableStoreRef records;
  bool writable = true;
  RepositoryRemoteRef remote;
};

// The hash of the repository's metadata block from its "repository-metadata" record. A
// missing record or a failed load fails with the frame "Failed to load repository
// metadata"; the server is then asked, and its hash is returned and stored locally (the
// store skipped without write access, its failure dropped). Every failure of the server
// path is dropped in favour of the local one.
asio::awaitable<metadata::Result<metadata::Hash>> load_repository_metadata(MetadataRecordAccess repository);

// Stores the record: WriteRequired without write access; a store failure gets the frame
// "Failed to store repository metadata".
asio::awaitable<metadata::Result<void>> store_repository_metadata(MetadataRecordAccess repository,
                                                                  metadata::Hash hash);

}  // namespace brel_revision::repository
