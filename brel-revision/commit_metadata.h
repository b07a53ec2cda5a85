#pragma once

// The metadata block of a new revision: on which branch it was made, when, by whom and
// with which message, then the host's own entries.
//
// Keys written, in this order: "branch" (16-byte id), "timestamp" (milliseconds since
// 1970 UTC), "message"; with an identity "created-by" (only when the block lacks a
// non-empty one, so an amended revision keeps its author) and "committed-by"; the value
// of BREL_P4_CHANGELIST as "p4-changelist" when set; then each host entry, which may
// replace a fixed key.
//
// Without an identity the repository's server decides: no server, or one that does not
// need an identity, commits without "created-by" and "committed-by"; otherwise the commit
// fails with MissingIdentity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_revision_types.h"
#include "brel-revision/metadata.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

// The host's entries: keys, values as text and type tags (1 address, 2 boolean, 3
// context, 4 hash, 5 numeric, 6 string). Entries past the shortest list are not read.
struct HostMetadata {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> types;
};

struct RevisionMetadataInput {
  std::string message;
  Id branch{};
  std::string identity;
  std::uint64_t timestamp = 0;  // milliseconds since 1970 UTC
  HostMetadata host;
  // Asked only when the identity is empty; none: there is no server (NoRemote).
  IdentityRemoteLookup identity_remote;
};

// The stored bytes of a host value of the type: booleans are 1 for "1" or any case of
// "true" and 0 for every other text; numbers are unsigned decimal, an optional "+" first,
// below 2^64. Internal "Unsupported metadata type" for a type outside 1 to 6; Internal for
// a value that does not read as its type.
CommitResult<std::vector<std::uint8_t>> host_value_bytes(std::uint32_t type, std::string_view value);

// Fills `metadata` as described at the top. Context "Failed setting revision metadata"
// on every failed set or unreadable host value.
asio::awaitable<CommitResult<metadata::Metadata>> set_revision_metadata(RevisionMetadataInput input,
                                                                       metadata::Metadata metadata);

// The same, starting from the metadata the staged state already names (an empty block
// when it names none); a failed read gets "Failed to deserialize metadata".
asio::awaitable<CommitResult<metadata::Metadata>> load_and_set_revision_metadata(RevisionMetadataInput input,
                                                                                state::StateRef staged,
                                                                                immutable::RepositoryRef content);

// The lookup of a request without its own: the repository's remote slot. A connection
// is taken to need an identity (the connection does not say otherwise yet).
IdentityRemoteLookup repository_identity_remote(repository::RepositoryRef repository);

}  // namespace brel_revision::commit
