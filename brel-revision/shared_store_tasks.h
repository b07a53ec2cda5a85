#pragma once

// The work of the shared-store family of the C interface, run in the calling process:
// creating a store for a remote, reporting the configured default stores, and switching
// automatic use of shared stores.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/shared_store.h"

namespace brel_revision::shared_store {

struct CreateRequest {
  std::string remote_url;
  std::string path;               // the directory the root is placed in; empty: the default place
  bool make_default = false;      // record the root as the remote's default store
  bool force = false;             // replace a store already at the place
  std::string working_directory;  // a relative `path` is taken from here (empty: the current directory)
};

// Creates the store of `request.remote_url` (one trailing "/" removed) at
// <path>/<url_dir_name>/shared_store, or under default_root without a path. An existing
// store directory is "Found existing shared store at <dir>" unless `force`, which removes
// it first ("removing shared store at <dir>"). With `make_default` the root becomes the
// remote's entry of `default_shared_stores` ("loading global config", "bad path",
// "saving global config"); the store stays created when that fails. `on_created` is
// called with the store directory once the stores exist.
// Reaching the remote first is not done here: connections are not built yet.
asio::awaitable<Result<void>> create_for_remote(CreateRequest request,
                                                std::function<void(const std::filesystem::path&)> on_created);

struct DefaultStoreInfo {
  std::string remote_key;  // the key of `default_shared_stores`
  std::string store_dir;   // ROOT/shared_store, or ROOT/global_store of an older store
  bool exists = false;
};
struct StoresInfo {
  bool use_automatically = false;
  std::vector<DefaultStoreInfo> stores;  // in key order
};
// The default stores of the global configuration ("loading global config") and whether
// each exists.
// The shared store a new repository will use, made when it is missing: nothing when the
// configuration uses none or its root (resolve_path) holds a store already; a store of the
// older layout beside the root, serving the same remote, moves into the root ("creating
// shared store directory {}", "migrating legacy shared store {} to {}"); otherwise a new
// store is created there (warning "Creating new shared store for remote {} in shared
// store at {}"). After a migration or a creation, a root that the configuration did not
// name by path becomes the remote's default shared store.
asio::awaitable<Result<void>> prepare_for_new_repository(RepositoryConfig config, std::string working_directory);

asio::awaitable<Result<StoresInfo>> info();

// Sets `use_shared_store_automatically` (true), or clears it (false).
asio::awaitable<Result<void>> set_use_automatically(bool enabled);

}  // namespace brel_revision::shared_store
