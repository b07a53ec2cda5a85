#pragma once

// Changing a repository's metadata: the argument rules every metadata set shares, the
// current block's hash (the server's, else the local record's), applying assignments and
// removals to a block, and publishing a new block by the server's compare-and-swap.
//
// The server is the authority for which block is current; the local "repository-metadata"
// record is a copy of the last hash this process read from or wrote to it. Publishing has
// no local fallback: a change without a server fails.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/metadata.h"

namespace brel_revision::repository::metadata_change {

template <class T>
using Result = brel_error_set::Result<T, brel_error_set::MetadataRecordError>;
using metadata::Address;
using metadata::Hash;
using metadata::Metadata;

// One checked assignment of a set.
struct Assignment {
  std::string key;
  std::string text;                 // the value as the caller wrote it
  std::vector<std::uint8_t> value;  // its stored bytes (for format 255: the path's bytes)
  std::uint32_t format = 0;
};

// The rules of a metadata set's arguments, in this order: the values parsed against their
// formats pairwise (InvalidArguments "invalid metadata value '<text>': <parse message>"; a
// format outside the seven kinds keeps the text's bytes), the three counts compared
// (InvalidArguments "metadata requires matching keys, values, and formats (got N keys, N
// values, N formats)"), then each key: UTF-8 (Internal, frame "invalid key encoding"), not
// empty, and not refused by `read_only` (InvalidArguments "cannot set read-only key
// '<key>'").
Result<std::vector<Assignment>> check_set_arguments(std::span<const std::string> keys,
                                                    std::span<const std::string> values,
                                                    std::span<const std::uint32_t> formats,
                                                    bool (*read_only)(std::string_view key));

// What publishing needs of the server: the repository service's metadata hash and its
// compare-and-swap, and the storage service's blob check and upload.
class MetadataServer {
 public:
  virtual ~MetadataServer() = default;
  virtual asio::awaitable<Result<Hash>> repository_metadata_hash(std::array<std::uint8_t, 16> repository_id) = 0;
  // One flag per address, true for a blob the server lacks.
  virtual asio::awaitable<Result<std::vector<bool>>> missing_blobs(std::vector<Address> addresses) = 0;
  // Copies the blob at the address from the local store to the server.
  virtual asio::awaitable<Result<void>> upload_blob(Address address) = 0;
  // True when the server swapped `expected` for `next`.
  virtual asio::awaitable<Result<bool>> swap_repository_metadata_hash(std::array<std::uint8_t, 16> repository_id,
                                                                      Hash expected, Hash next) = 0;
};
using MetadataServerRef = std::shared_ptr<MetadataServer>;

// The current hash: with a server and without `local_only` the server's (stored in the
// local record, a failure of that store ignored); any failure of the server, no server, or
// `local_only`: the local record's (zero when there is none; a failed load gets the frame
// "loading repository metadata hash").
asio::awaitable<Result<Hash>> load_hash(MetadataRecordAccess records, MetadataServerRef server, bool local_only);

// The block with the hash: empty for the zero hash; a failed read gets the frame
// "deserializing repository metadata".
asio::awaitable<Result<Metadata>> read_block(immutable::RepositoryRef content, Hash hash);

// Applies the assignments in order. Format 255 takes its value as a file path (a relative
// one is resolved against the call's `call_directory` and must lie inside `working_tree`;
// without a working tree InvalidArguments "repository context has no working-tree path"),
// stores the file as content and sets its address (kind 1); only a regular file is read,
// opened without waiting and without following a symbolic link. Every other format sets
// the bytes under that tag.
asio::awaitable<Result<void>> apply(immutable::RepositoryRef content, std::optional<std::string> working_tree,
                                    std::string call_directory,
                                    Metadata& block, std::vector<Assignment> assignments);

// Publishes a block already written with the hash `next`: without a server NoRemote with
// the frame "remote connection required"; the blobs the server lacks uploaded in list
// order; the swap from `expected`, which fails with Internal "repository metadata was
// modified concurrently" when the server's hash moved on; then the local record (its
// failure ignored).
asio::awaitable<Result<void>> publish(MetadataRecordAccess records, MetadataServerRef server, const Metadata& block,
                                      Hash expected, Hash next);

}  // namespace brel_revision::repository::metadata_change
