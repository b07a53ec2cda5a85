#pragma once

// The configuration files and the records they hold:
//
//   "config.toml" in a repository's ".brel"      RepositoryConfig
//   "config.toml" in the global config directory GlobalConfig
//   "layer.toml" in a repository's ".brel"       LayerConfig
//   "registry.toml" in the per-user data folder  SharedStoreRegistry
//   "shared_store.toml" in a shared store        SharedStoreConfig
//
// Each file is one TOML document read whole into its record and replaced whole. Reading
// (deserialize_toml) matches keys exactly, accepts the older key names listed with each
// record, visits a table's keys in byte order (so with a key and its older name both
// present the current name is the one reported as duplicate), and skips keys no record
// declares. Skipped keys are not kept: the next save of the file drops them. Writing
// (serialize_toml) always uses the current key names and a fixed layout: root lines
// first, then one section per nested record, map entry or list element, in field order,
// one empty line between sections.
//
// Loading and saving (one procedure for all five files):
//   - a missing file loads as the record's default and nothing is created;
//   - a save writes "<file>.tmp", syncs it, renames it over the file and syncs the
//     folder, all while holding the file's lock ("<file>.lock"), so saves of one file from
//     several tasks or processes never share the temporary file;
//   - a failed rename keeps the new text in "<file>.tmp"; a later load that fails names a
//     regular file there as possibly holding a recoverable copy.

#include <array>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock.h"
#include "brel-error-set/traced.h"
#include "brel-revision/util/toml_doc.h"

namespace brel_revision::util::config {

template <typename T>
using Result = std::expected<T, brel_error_set::Traced<brel_error_set::Internal>>;
template <typename T>
using ReadResult = toml_doc::ReadResult<T>;

// ---------------------------------------------------------------------------------------
// Records

// The limits and checks of a local immutable store: `store` of a repository, `store_config`
// of a shared store. Every key is optional and nothing here supplies a default. Note what
// the repository open makes of them: with no `store` table at all the store gets its
// usual limits, but a `store` table that names only some keys gives 0 for every number it
// leaves out, and 0 switches that limit off. Write all four numbers when writing the table.
struct StoreConfig {
  std::optional<std::uint64_t> max_capacity{};
  std::optional<std::uint64_t> eviction_delay{};
  std::optional<std::uint64_t> max_size{};
  std::optional<std::uint64_t> compaction_delay{};
  std::optional<bool> verify_write{};
  bool operator==(const StoreConfig&) const = default;
};

// `shared_store_to_use` (also read as `global_store_to_use`).
struct SharedStoreToUseConfig {
  std::optional<bool> use_shared_store{};          // also read as `use_global_store`
  std::optional<std::string> shared_store_path{};  // also read as `global_store_path`
  bool operator==(const SharedStoreToUseConfig&) const = default;
};

struct FileConfig {
  std::optional<bool> direct_write{};
  std::optional<bool> flush_write{};
  bool operator==(const FileConfig&) const = default;
};

// "None" or "Zuvi" in the file (or a table whose one key names the variant).
enum class VfsType : std::uint8_t { None, Zuvi };

struct VfsConfig {
  VfsType vfs_type = VfsType::None;  // required when the `vfs` table is present
  bool operator==(const VfsConfig&) const = default;
};

struct RepositoryConfig {
  std::optional<std::string> remote_url{};
  std::optional<std::string> identity{};
  std::optional<SharedStoreToUseConfig> shared_store_to_use{};
  std::optional<StoreConfig> store{};
  std::optional<FileConfig> file{};
  std::optional<VfsConfig> vfs{};
  bool operator==(const RepositoryConfig&) const = default;

  static ReadResult<RepositoryConfig> deserialize_toml(std::string_view text);
  std::string serialize_toml() const;
};

struct ServiceConfig {
  std::optional<std::string> executable{};
  std::optional<bool> use_automatically{};
  bool operator==(const ServiceConfig&) const = default;
};

struct DefaultSharedStoreConfigValue {
  std::string path_to_store{};  // required
  bool operator==(const DefaultSharedStoreConfigValue&) const = default;
};

// Every field has a default, also in the array form.
struct GlobalConfig {
  // Also read as `default_global_stores`; ordered by the bytes of the keys.
  std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores{};
  std::optional<bool> use_shared_store_automatically{};  // also read as `use_global_store_automatically`
  ServiceConfig service{};
  bool operator==(const GlobalConfig&) const = default;

  static ReadResult<GlobalConfig> deserialize_toml(std::string_view text);
  std::string serialize_toml() const;
};

struct Layer {
  std::string target_path{};
  std::string source_path{};
  std::array<std::uint8_t, 16> repository{};  // 32 hexadecimal digits in the file
  std::optional<std::string> metadata{};
  std::array<std::uint8_t, 32> current{};  // 64 hexadecimal digits
  std::array<std::uint8_t, 32> staged{};
  bool operator==(const Layer&) const = default;
};

// `layers` is required in the file (an empty array is allowed); a missing file loads as
// no layers.
struct LayerConfig {
  std::vector<Layer> layers{};
  bool operator==(const LayerConfig&) const = default;

  static ReadResult<LayerConfig> deserialize_toml(std::string_view text);
  std::string serialize_toml() const;
};

struct SharedStoreRegistryEntry {
  std::string remote_url{};
  std::string path{};
  bool operator==(const SharedStoreRegistryEntry&) const = default;
};

// `entries` is required in the file (an empty array is allowed).
struct SharedStoreRegistry {
  std::vector<SharedStoreRegistryEntry> entries{};
  bool operator==(const SharedStoreRegistry&) const = default;

  static ReadResult<SharedStoreRegistry> deserialize_toml(std::string_view text);
  std::string serialize_toml() const;
};

struct SharedStoreConfig {
  std::optional<std::string> remote_url{};
  std::optional<StoreConfig> store_config{};
  bool operator==(const SharedStoreConfig&) const = default;

  static ReadResult<SharedStoreConfig> deserialize_toml(std::string_view text);
  std::string serialize_toml() const;
};

template <typename T>
concept ConfigRecord = std::default_initializable<T> && requires(const T& record, std::string_view text) {
  { T::deserialize_toml(text) } -> std::same_as<ReadResult<T>>;
  { record.serialize_toml() } -> std::same_as<std::string>;
};

// ---------------------------------------------------------------------------------------
// Files

// The file's path with ".tmp" appended to its whole name.
std::filesystem::path temp_path(const std::filesystem::path& path);
// ", an interrupted save left <temp> which may hold a recoverable copy" when a regular
// file lies at temp_path(path); otherwise empty.
std::string interrupted_save_note(const std::filesystem::path& path);

// The file's lock, held from a locked load to the save that consumes it (or its drop).
// How long a configuration save or locked read waits for another holder of the file's
// lock before it fails.
inline constexpr std::chrono::seconds kLockWait{10};

class ConfigLock {
 public:
  explicit ConfigLock(brel_base::fs::lock::FileLock lock) : lock_(std::move(lock)) {}

 private:
  brel_base::fs::lock::FileLock lock_;
};

template <typename T>
struct Locked {
  T record;
  ConfigLock lock;
};

namespace detail {
// The file's bytes; none when it does not exist. "failed to read config {}: {}{}".
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);
// "config {} is not valid UTF-8{}" / "failed to parse config {}: {}{}".
Result<void> check_utf8(std::string_view bytes, const std::filesystem::path& path);
brel_error_set::Traced<brel_error_set::Internal> parse_failure(const std::filesystem::path& path,
                                                               const toml_doc::ReadError& error);
// Takes the file's lock, then reads the file on the I/O pool.
asio::awaitable<Result<std::pair<std::optional<std::string>, ConfigLock>>> read_file_locked(
    std::filesystem::path path);
// Replaces the file with the text under the given lock, or under its lock taken here.
asio::awaitable<Result<void>> save_text(std::filesystem::path path, std::string text,
                                        std::optional<ConfigLock> held);
}  // namespace detail

// The record in a file's bytes; `path` serves the messages only.
template <ConfigRecord T>
Result<T> parse_config(std::string_view bytes, const std::filesystem::path& path) {
  if (auto ok = detail::check_utf8(bytes, path); !ok) return std::unexpected(std::move(ok.error()));
  auto record = T::deserialize_toml(bytes);
  if (!record) return std::unexpected(detail::parse_failure(path, record.error()));
  return std::move(*record);
}

// Reads the file on the calling thread; a missing file gives T's default.
template <ConfigRecord T>
Result<T> load_configuration(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return T{};
  return parse_config<T>(**bytes, path);
}

// Takes the file's lock ("failed to lock config {}: {}") and loads the file; the lock is
// released when the load fails.
template <ConfigRecord T>
asio::awaitable<Result<Locked<T>>> load_configuration_locked(std::filesystem::path path) {
  auto read = co_await detail::read_file_locked(path);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->first) co_return Locked<T>{T{}, std::move(read->second)};
  auto record = parse_config<T>(*read->first, path);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return Locked<T>{std::move(*record), std::move(read->second)};
}

// Replaces the file with the record's text under the file's lock (taken here). The
// folder must exist.
template <ConfigRecord T>
asio::awaitable<Result<void>> save_configuration(std::filesystem::path path, const T& record) {
  return detail::save_text(std::move(path), record.serialize_toml(), std::nullopt);
}

// The same under the lock of a locked load, released when the save ends.
template <ConfigRecord T>
asio::awaitable<Result<void>> save_configuration(std::filesystem::path path, const T& record, ConfigLock lock) {
  return detail::save_text(std::move(path), record.serialize_toml(), std::optional<ConfigLock>(std::move(lock)));
}

}  // namespace brel_revision::util::config
