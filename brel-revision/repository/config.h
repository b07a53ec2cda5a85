#pragma once

// A repository's configuration and the dot directory that holds it.
//
// The dot directory of a working tree is ".yoz" when that is a directory, else ".brel" (which need
// not exist: callers check for the files they need). It holds "config.toml" (the
// RepositoryConfig of util/config.h) and "view" (the view rules of the working copy).
//
// Also here: the repository name rule, the choice of a shared store for a new repository,
// the check that the virtual file system goes with a shared store, and the limits the
// configuration sets on the local immutable store.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/util/config.h"

namespace brel_revision::repository {

using util::config::RepositoryConfig;
using util::config::StoreConfig;

inline constexpr std::string_view kLogTarget = "brel_revision::repository";
inline constexpr std::string_view kDotDirName = ".brel";
inline constexpr std::string_view kLegacyDotDirName = ".yoz";
inline constexpr std::string_view kConfigFile = "config.toml";

template <class T>
using ConfigResult = brel_error_set::Result<T, brel_error_set::Internal>;

// The form of a path under which the process-wide registries (write tokens, exclusive
// access, store caches) file it: absolute, links of the part that exists resolved, "." and
// ".." and repeated or trailing separators removed. Letter case is kept.
std::filesystem::path path_key(const std::filesystem::path& path);

// The dot directory of the working tree: ".yoz" under it when that is a directory, else
// ".brel" under it, existing or not. Every step that looks for a repository's dot
// directory asks this one function; a file named ".yoz" is not a dot directory.
std::filesystem::path find_dot_dir(const std::filesystem::path& working_directory);

// InvalidPath with the path's lossy text when it is not valid UTF-8.
brel_error_set::Result<void, brel_error_set::InvalidPath> require_utf8_path(
    const std::filesystem::path& path, std::source_location loc = std::source_location::current());

// Reads the configuration file at `path` on the calling thread; a missing file gives the
// record with every key absent. A failure gets "Failed to load config file".
ConfigResult<RepositoryConfig> read_config(const std::filesystem::path& path);
// read_config of the dot directory's "config.toml".
ConfigResult<RepositoryConfig> load_config(const std::filesystem::path& dot_dir);
// load_config of the working tree's dot directory.
ConfigResult<RepositoryConfig> load_config_at(const std::filesystem::path& working_directory);

// Replaces "config.toml" at `path` with the record: the text goes to the file with ".tmp"
// appended, which is synced and renamed over the file. A failure gets "Failed to save
// config file"; after a failed rename the new text is in the ".tmp" file and the file is
// unchanged.
asio::awaitable<ConfigResult<void>> save_config(std::filesystem::path path, RepositoryConfig config);

// 1 to 1000 bytes of ASCII letters, digits, '.', '_', '-' and '/'; split at '/', no part
// is empty and none begins with '.'.
bool is_valid_name(std::string_view name);
// "'{}' is not a valid repository name, ..." for a name that breaks the rule.
std::string invalid_name_message(std::string_view name);

// The last component of the path (resolved against `working_directory`, else the current
// directory, when that works); none when there is none or it is not valid UTF-8.
std::optional<std::string> name_from_path(std::string_view path, std::string_view working_directory = {});

// Whether a new repository uses a shared store, and where.
struct SharedStoreChoice {
  std::optional<std::string> path;  // none: the default place
  friend bool operator==(const SharedStoreChoice&, const SharedStoreChoice&) = default;
};
enum class SharedStoreUse : std::uint8_t { Inherit, Enabled, Disabled };
// "enabled" always uses one, "inherit" when the global configuration's
// `use_shared_store_automatically` is true, "disabled" never. An empty path text gives no
// path; any other is resolved against `working_directory`.
ConfigResult<std::optional<SharedStoreChoice>> resolve_shared_store(const util::config::GlobalConfig& global,
                                                                    SharedStoreUse use, std::string_view path,
                                                                    std::string_view working_directory = {});

// Fails with "Using ZUVI without using a shared store" when the configuration selects the
// virtual file system without `shared_store_to_use.use_shared_store` true.
ConfigResult<void> check_vfs_config(const RepositoryConfig& config);

// The garbage collection limits handed to the local immutable store; all absent when
// collection is off.
struct StoreOptions {
  std::optional<std::uint64_t> max_capacity;
  std::optional<std::uint64_t> max_size;
  std::optional<std::chrono::seconds> eviction_delay;
  std::optional<std::chrono::seconds> compaction_delay;
  friend bool operator==(const StoreOptions&, const StoreOptions&) = default;
};
inline constexpr std::uint64_t kDefaultMaxCapacity = 2000000;
inline constexpr std::uint64_t kDefaultMaxSize = 10737418240;  // 10 GiB
inline constexpr std::chrono::seconds kDefaultEvictionDelay{30};
inline constexpr std::chrono::seconds kDefaultCompactionDelay{50};
// Without collection: nothing. With it and no `store` table: the defaults above. With a
// `store` table: its values, 0 for every key it leaves out.
StoreOptions store_limits(bool collect_garbage, const std::optional<StoreConfig>& store);

}  // namespace brel_revision::repository
