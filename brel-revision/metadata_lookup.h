#pragma once

// Finding the metadata block of a file of a revision: the file-metadata slot of the node
// that carries the path, looked up in the revision's own state, else in its parent, else
// in its other parent (no further back).

#include <optional>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/metadata.h"
#include "brel-revision/util/path.h"

namespace brel_revision::metadata {

template <class T>
using LookupResult = brel_error_set::Result<T, brel_error_set::MetadataError>;

// The metadata of the file at `path` in the revision whose state is stored under
// `state_hash`; none when the file's slot holds the zero hash. The first state of own,
// parent and other parent that holds the path answers; a lookup failure counts as not
// holding it, and so does an unreadable parent. The root counts as not found. Failures:
// the revision's state ("deserializing state"), FileNotFound with the path when no state
// holds it, the file-metadata block ("deserializing metadata block"), the block itself
// ("deserializing metadata").
asio::awaitable<LookupResult<std::optional<Metadata>>> find_file_metadata(immutable::RepositoryRef repository,
                                                                          Hash state_hash,
                                                                          util::path::SharedNodePath path);

}  // namespace brel_revision::metadata
