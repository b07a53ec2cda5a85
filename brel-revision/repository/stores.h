#pragma once

// The content stores of a repository and their process-wide caches.
//
// A repository's stores live in its store root: its dot directory, or the directory of the
// shared store it uses ("immutable" and "mutable" under the root). Disk stores are cached
// per root with weak references, so every handle of the process that names one root shares
// one store object for as long as any of them holds it; once the last holder is gone the
// next attach opens the store anew. One gate per root makes concurrent first attaches
// create the store once. In-memory stores made for calls that ask for them are cached per
// dot directory for the life of the process.

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/config.h"
#include "brel-revision/repository/repository.h"

namespace brel_revision::repository {

struct StorePair {
  brel_storage::ImmutableStoreRef immutable_store;
  brel_storage::MutableStoreRef mutable_store;
};

// A fresh pair of in-memory stores; a failure gets "Failed to create local store".
asio::awaitable<ApiResult<StorePair>> create_memory_stores();

// The in-memory stores cached under a dot directory: found only when both are there.
std::optional<StorePair> cached_memory_stores(const std::filesystem::path& dot_dir);
void cache_memory_stores(const std::filesystem::path& dot_dir, StorePair stores);

// Forgets what the caches hold for one dot directory (its in-memory stores, and the disk
// stores whose root it is): stores still in use live on for their holders, but the next
// open creates new ones. Nothing cached is no error.
void forget_cached_stores(const std::filesystem::path& dot_dir);

// What a release of the repository drops: its in-memory stores, and the cache entries of
// disk stores that are gone. A disk store still held (by a keep-alive, a background flush
// or a running call) stays findable, so the next open shares it instead of opening its
// directory a second time and waiting for the first holder's lock.
void release_cached_stores(const std::filesystem::path& dot_dir);


// The shared immutable store of the root (cached); a failure to create it gets "Failed to
// create local store" and leaves no cache entry.
asio::awaitable<ApiResult<brel_storage::ImmutableStoreRef>> cached_immutable_store(StoreOptions options,
                                                                                   std::filesystem::path root,
                                                                                   bool verify_write);
asio::awaitable<ApiResult<brel_storage::MutableStoreRef>> cached_mutable_store(
    std::filesystem::path root, brel_storage::ImmutableStoreRef immutable_store);

// The repository's immutable store: in the shared store when the configuration uses one,
// else in the dot directory. A failed look-up of the shared store gets "Failed to access
// shared store".
asio::awaitable<ApiResult<brel_storage::ImmutableStoreRef>> open_immutable_store(StoreOptions options,
                                                                                 std::filesystem::path dot_dir,
                                                                                 RepositoryConfig config,
                                                                                 bool verify_write);
// The repository's mutable store, placed as above; a repository that uses a shared store
// but still has "mutable" in its dot directory is refused.
asio::awaitable<ApiResult<brel_storage::MutableStoreRef>> open_mutable_store(
    std::filesystem::path dot_dir, brel_storage::ImmutableStoreRef immutable_store, RepositoryConfig config);

}  // namespace brel_revision::repository
