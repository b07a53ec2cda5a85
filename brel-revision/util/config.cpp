#include "brel-revision/util/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include <fmt/core.h>

#include "brel-base/text.h"
#include "brel-io/blocking.h"
#include "brel-io/psync_job.h"

namespace brel_revision::util::config {

namespace es = brel_error_set;
namespace fs = std::filesystem;
using toml_doc::Field;
using toml_doc::Value;
using toml_doc::Writer;

namespace {

// ---------------------------------------------------------------------------------------
// Field readers

template <typename T, typename Read>
Field field(std::string_view key, std::string_view alias, bool required, T& out, Read read) {
  return Field{key, alias, required, [&out, read](const Value& value) -> ReadResult<void> {
                 auto r = read(value);
                 if (!r) return std::unexpected(std::move(r.error()));
                 out = std::move(*r);
                 return {};
               }};
}

Field text(std::string_view key, std::optional<std::string>& out, std::string_view alias = {}) {
  return field(key, alias, false, out, toml_doc::read_string);
}
Field text(std::string_view key, std::string& out) { return field(key, {}, true, out, toml_doc::read_string); }
Field flag(std::string_view key, std::optional<bool>& out, std::string_view alias = {}) {
  return field(key, alias, false, out, toml_doc::read_bool);
}
Field count(std::string_view key, std::optional<std::uint64_t>& out) {
  return field(key, {}, false, out, toml_doc::read_u64);
}
template <std::size_t N>
Field hex(std::string_view key, std::array<std::uint8_t, N>& out) {
  return field(key, {}, true, out, [](const Value& value) -> ReadResult<std::array<std::uint8_t, N>> {
    auto bytes = toml_doc::read_hex(value, N);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::array<std::uint8_t, N> array{};
    std::copy(bytes->begin(), bytes->end(), array.begin());
    return array;
  });
}

ReadResult<StoreConfig> read_store(const Value& value) {
  StoreConfig out;
  Field fields[] = {count("max_capacity", out.max_capacity), count("eviction_delay", out.eviction_delay),
                    count("max_size", out.max_size), count("compaction_delay", out.compaction_delay),
                    flag("verify_write", out.verify_write)};
  if (auto r = toml_doc::read_record(value, "StoreConfig", fields); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<SharedStoreToUseConfig> read_shared_store_to_use(const Value& value) {
  SharedStoreToUseConfig out;
  Field fields[] = {flag("use_shared_store", out.use_shared_store, "use_global_store"),
                    text("shared_store_path", out.shared_store_path, "global_store_path")};
  if (auto r = toml_doc::read_record(value, "SharedStoreToUseConfig", fields); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<FileConfig> read_file_config(const Value& value) {
  FileConfig out;
  Field fields[] = {flag("direct_write", out.direct_write), flag("flush_write", out.flush_write)};
  if (auto r = toml_doc::read_record(value, "FileConfig", fields); !r) return std::unexpected(std::move(r.error()));
  return out;
}

constexpr std::string_view kVfsTypes[] = {"None", "Zuvi"};

ReadResult<VfsConfig> read_vfs(const Value& value) {
  VfsConfig out;
  Field fields[] = {Field{"vfs_type", {}, true, [&out](const Value& v) -> ReadResult<void> {
                            auto index = toml_doc::read_variant(v, kVfsTypes);
                            if (!index) return std::unexpected(std::move(index.error()));
                            out.vfs_type = static_cast<VfsType>(*index);
                            return {};
                          }}};
  if (auto r = toml_doc::read_record(value, "VfsConfig", fields); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<ServiceConfig> read_service(const Value& value) {
  ServiceConfig out;
  Field fields[] = {text("executable", out.executable), flag("use_automatically", out.use_automatically)};
  if (auto r = toml_doc::read_record(value, "ServiceConfig", fields, true); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<DefaultSharedStoreConfigValue> read_default_store(const Value& value) {
  DefaultSharedStoreConfigValue out;
  Field fields[] = {text("path_to_store", out.path_to_store)};
  if (auto r = toml_doc::read_record(value, "DefaultSharedStoreConfigValue", fields); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<Layer> read_layer(const Value& value) {
  Layer out;
  Field fields[] = {text("target_path", out.target_path), text("source_path", out.source_path),
                    hex("repository", out.repository), text("metadata", out.metadata),
                    hex("current", out.current),       hex("staged", out.staged)};
  if (auto r = toml_doc::read_record(value, "Layer", fields); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<SharedStoreRegistryEntry> read_registry_entry(const Value& value) {
  SharedStoreRegistryEntry out;
  Field fields[] = {text("remote_url", out.remote_url), text("path", out.path)};
  if (auto r = toml_doc::read_record(value, "SharedStoreRegistryEntry", fields); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

template <typename T, typename Read>
ReadResult<std::vector<T>> read_records(const Value& value, Read read) {
  std::vector<T> out;
  auto r = toml_doc::read_list(value, [&](const Value& item) -> ReadResult<void> {
    auto record = read(item);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads the document's root table as a record of the given fields.
template <typename T>
ReadResult<T> read_root(std::string_view text, std::string_view name, T out,
                        std::vector<Field> (*fields_of)(T&), bool all_default = false) {
  auto fields = fields_of(out);
  auto r = toml_doc::read_document(text, [&](const Value& root) {
    return toml_doc::read_record(root, name, fields, all_default);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---------------------------------------------------------------------------------------
// Writers

void write_store(Writer& w, std::string_view key, const StoreConfig& store) {
  const auto previous = w.open(key);
  if (store.max_capacity) w.integer("max_capacity", *store.max_capacity);
  if (store.eviction_delay) w.integer("eviction_delay", *store.eviction_delay);
  if (store.max_size) w.integer("max_size", *store.max_size);
  if (store.compaction_delay) w.integer("compaction_delay", *store.compaction_delay);
  if (store.verify_write) w.boolean("verify_write", *store.verify_write);
  w.close(previous);
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

ReadResult<RepositoryConfig> RepositoryConfig::deserialize_toml(std::string_view text) {
  return read_root<RepositoryConfig>(text, "RepositoryConfig", {}, [](RepositoryConfig& c) {
    return std::vector<Field>{
        config::text("remote_url", c.remote_url),
        config::text("identity", c.identity),
        field("shared_store_to_use", "global_store_to_use", false, c.shared_store_to_use, read_shared_store_to_use),
        field("store", {}, false, c.store, read_store),
        field("file", {}, false, c.file, read_file_config),
        field("vfs", {}, false, c.vfs, read_vfs),
    };
  });
}

std::string RepositoryConfig::serialize_toml() const {
  Writer w;
  if (remote_url) w.string("remote_url", *remote_url);
  if (identity) w.string("identity", *identity);
  if (shared_store_to_use) {
    const auto previous = w.open("shared_store_to_use");
    if (shared_store_to_use->use_shared_store) w.boolean("use_shared_store", *shared_store_to_use->use_shared_store);
    if (shared_store_to_use->shared_store_path) w.string("shared_store_path", *shared_store_to_use->shared_store_path);
    w.close(previous);
  }
  if (store) write_store(w, "store", *store);
  if (file) {
    const auto previous = w.open("file");
    if (file->direct_write) w.boolean("direct_write", *file->direct_write);
    if (file->flush_write) w.boolean("flush_write", *file->flush_write);
    w.close(previous);
  }
  if (vfs) {
    const auto previous = w.open("vfs");
    w.string("vfs_type", kVfsTypes[static_cast<std::size_t>(vfs->vfs_type)]);
    w.close(previous);
  }
  return w.finish();
}

ReadResult<GlobalConfig> GlobalConfig::deserialize_toml(std::string_view text) {
  return read_root<GlobalConfig>(
      text, "GlobalConfig", {},
      [](GlobalConfig& c) {
        return std::vector<Field>{
            Field{"default_shared_stores", "default_global_stores", false,
                  [&c](const Value& value) -> ReadResult<void> {
                    // A field met once only: the map starts empty.
                    return toml_doc::read_map(value, [&c](const std::string& key, const Value& v) -> ReadResult<void> {
                      auto entry = read_default_store(v);
                      if (!entry) return std::unexpected(std::move(entry.error()));
                      c.default_shared_stores.insert_or_assign(key, std::move(*entry));
                      return {};
                    });
                  }},
            flag("use_shared_store_automatically", c.use_shared_store_automatically, "use_global_store_automatically"),
            field("service", {}, false, c.service, read_service),
        };
      },
      true);
}

std::string GlobalConfig::serialize_toml() const {
  Writer w;
  const auto root = w.open("default_shared_stores");
  for (const auto& [key, value] : default_shared_stores) {
    const auto map = w.open(key);
    w.string("path_to_store", value.path_to_store);
    w.close(map);
  }
  w.close(root);
  if (use_shared_store_automatically) w.boolean("use_shared_store_automatically", *use_shared_store_automatically);
  const auto previous = w.open("service");
  if (service.executable) w.string("executable", *service.executable);
  if (service.use_automatically) w.boolean("use_automatically", *service.use_automatically);
  w.close(previous);
  return w.finish();
}

ReadResult<LayerConfig> LayerConfig::deserialize_toml(std::string_view text) {
  return read_root<LayerConfig>(text, "LayerConfig", {}, [](LayerConfig& c) {
    return std::vector<Field>{field("layers", {}, true, c.layers,
                                    [](const Value& v) { return read_records<Layer>(v, read_layer); })};
  });
}

std::string LayerConfig::serialize_toml() const {
  Writer w;
  if (layers.empty()) w.line("layers", "[]");
  for (const Layer& layer : layers) {
    const auto previous = w.open("layers", true);
    w.string("target_path", layer.target_path);
    w.string("source_path", layer.source_path);
    w.string("repository", hex_text(layer.repository));
    if (layer.metadata) w.string("metadata", *layer.metadata);
    w.string("current", hex_text(layer.current));
    w.string("staged", hex_text(layer.staged));
    w.close(previous);
  }
  return w.finish();
}

ReadResult<SharedStoreRegistry> SharedStoreRegistry::deserialize_toml(std::string_view text) {
  return read_root<SharedStoreRegistry>(text, "SharedStoreRegistry", {}, [](SharedStoreRegistry& c) {
    return std::vector<Field>{
        field("entries", {}, true, c.entries,
              [](const Value& v) { return read_records<SharedStoreRegistryEntry>(v, read_registry_entry); })};
  });
}

std::string SharedStoreRegistry::serialize_toml() const {
  Writer w;
  if (entries.empty()) w.line("entries", "[]");
  for (const auto& entry : entries) {
    const auto previous = w.open("entries", true);
    w.string("remote_url", entry.remote_url);
    w.string("path", entry.path);
    w.close(previous);
  }
  return w.finish();
}

ReadResult<SharedStoreConfig> SharedStoreConfig::deserialize_toml(std::string_view text) {
  return read_root<SharedStoreConfig>(text, "SharedStoreConfig", {}, [](SharedStoreConfig& c) {
    return std::vector<Field>{config::text("remote_url", c.remote_url),
                              field("store_config", {}, false, c.store_config, read_store)};
  });
}

std::string SharedStoreConfig::serialize_toml() const {
  Writer w;
  if (remote_url) w.string("remote_url", *remote_url);
  if (store_config) write_store(w, "store_config", *store_config);
  return w.finish();
}

// ---------------------------------------------------------------------------------------
// Files

fs::path temp_path(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

std::string interrupted_save_note(const fs::path& path) {
  const fs::path temporary = temp_path(path);
  struct stat st {};
  if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fmt::format(", an interrupted save left {} which may hold a recoverable copy", temporary.native());
}

namespace detail {

namespace {

es::Traced<es::Internal> failure(std::string text) { return es::Traced<es::Internal>::from_message(std::move(text)); }

Result<std::optional<std::string>> read_bytes(const fs::path& path) {
  auto bytes = brel_io::psync::job::read(path);
  if (!bytes) {
    if (bytes.error().kind() == brel_io::ErrorKind::NotFound) return std::optional<std::string>();
    return std::unexpected(failure(fmt::format("failed to read config {}: {}{}", path.native(), bytes.error().message(),
                                               interrupted_save_note(path))));
  }
  return std::optional<std::string>(std::string(bytes->as_text()));
}

asio::awaitable<Result<ConfigLock>> lock(fs::path path) {
  auto held = co_await brel_base::fs::lock::FileLock::acquire(path, false, brel_base::fs::lock::WaitHooks::system(),
                                                               kLockWait);
  if (!held) co_return std::unexpected(failure(fmt::format("failed to lock config {}: {}", path.native(), held.error().message())));
  co_return ConfigLock(std::move(*held));
}

}  // namespace

Result<std::optional<std::string>> read_file(const fs::path& path) { return read_bytes(path); }

Result<void> check_utf8(std::string_view bytes, const fs::path& path) {
  if (brel_base::text::is_valid_utf8(bytes)) return {};
  return std::unexpected(failure(fmt::format("config {} is not valid UTF-8{}", path.native(), interrupted_save_note(path))));
}

es::Traced<es::Internal> parse_failure(const fs::path& path, const toml_doc::ReadError& error) {
  return failure(fmt::format("failed to parse config {}: {}{}", path.native(), error.render(), interrupted_save_note(path)));
}

asio::awaitable<Result<std::pair<std::optional<std::string>, ConfigLock>>> read_file_locked(fs::path path) {
  auto held = co_await lock(path);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto pending = brel_io::detail::run_blocking([path] { return read_bytes(path); });
  auto bytes = co_await std::move(pending);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));  // the lock goes with `held`
  co_return std::pair<std::optional<std::string>, ConfigLock>(std::move(*bytes), std::move(*held));
}

asio::awaitable<Result<void>> save_text(fs::path path, std::string text, std::optional<ConfigLock> held) {
  if (!held) {
    auto taken = co_await lock(path);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    held.emplace(std::move(*taken));
  }
  const fs::path temporary = temp_path(path);
  auto pending = brel_io::detail::run_blocking([temporary, path, text = std::move(text)] {
    const std::span<const std::byte> segments[] = {std::as_bytes(std::span(text))};
    const brel_io::OpenRequest request{.write = true, .create = true, .truncate = true};
    return brel_io::psync::job::write_replace_keeping(temporary, path, request, segments, true);
  });
  auto replaced = co_await std::move(pending);
  held.reset();
  if (replaced) co_return Result<void>{};
  const auto& error = replaced.error();
  switch (error.step) {
    case brel_io::psync::job::ReplaceStep::Write:
      co_return std::unexpected(failure(fmt::format("failed to write config {}: {}, {} is unchanged", temporary.native(),
                                                    error.error.message(), path.native())));
    case brel_io::psync::job::ReplaceStep::Rename:
      co_return std::unexpected(
          failure(fmt::format("failed to rename {} onto {}: {}, the new configuration is in the temporary file",
                              temporary.native(), path.native(), error.error.message())));
    case brel_io::psync::job::ReplaceStep::SyncDir:
      break;
  }
  co_return std::unexpected(failure(fmt::format("failed to sync the folder of config {}: {}, the new configuration is in place",
                                                path.native(), error.error.message())));
}

}  // namespace detail

}  // namespace brel_revision::util::config
