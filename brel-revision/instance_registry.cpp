#include "brel-revision/instance_registry.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-io/fs.h"
#include "brel-io/pool.h"
#include "brel-revision/metadata.h"
#include "brel-revision/path.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/util/time.h"

namespace brel_revision::instance {

namespace {

namespace es = brel_error_set;
using brel_base::log::LogLevel;

constexpr std::string_view kTarget = "brel_revision::instance";

std::string hex_text(const Id& id) { return brel_storage::fragment::to_hex(id); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits as 16 bytes; zero for anything else.
Id id_from_hex(std::string_view text) {
  Id id{};
  if (text.size() != 2 * id.size()) return Id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return Id{};
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

bool is_zero_id(const Id& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

// The text entry, if the block has one of the text type.
std::optional<std::string> text_entry(const metadata::Metadata& block, std::string_view key) {
  auto typed = block.get_typed(key);
  if (!typed || typed->second != metadata::MetadataValueKind::String) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(typed->first.data()), typed->first.size());
}

std::string normalized(std::string path) { return path::normalize_os_path(std::move(path)); }


// The probes of one registration, run as one blocking job.
InstanceStatus probe_status(const std::string& path, const Id& registered) {
  auto& fs = *brel_io::native_file_system();
  const std::filesystem::path root(path);
  if (auto meta = fs.metadata(root); !meta)
    return io_error::is_retryable(meta.error()) ? InstanceStatus::PathMissing : InstanceStatus::Active;
  auto content = brel_io::read_file(fs, repository::find_dot_dir(root) / kInstanceFile);
  if (!content)
    return io_error::is_retryable(content.error()) ? InstanceStatus::CheckoutMissing : InstanceStatus::Active;
  if (content->size() < registered.size()) return InstanceStatus::CheckoutMissing;
  if (std::memcmp(content->data(), registered.data(), registered.size()) != 0) return InstanceStatus::Superseded;
  return InstanceStatus::Active;
}

}  // namespace

metadata::MetadataKey registration_key(const Id& instance) {
  return metadata::MetadataKey::instance("yoz", instance);
}

std::string_view status_name(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::Active:
      return "Active";
    case InstanceStatus::PathMissing:
      return "PathMissing";
    case InstanceStatus::Superseded:
      return "Superseded";
    case InstanceStatus::CheckoutMissing:
      return "CheckoutMissing";
  }
  return "Active";
}

bool io_error::is_retryable(const brel_base::fs::IoError& error) {
  if (error.is_os()) return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
  return error.kind() == brel_base::fs::IoErrorKind::NotFound;
}

asio::awaitable<InstanceResult<void>> register_instance(InstanceRepositoryRef repository, std::string path,
                                                        Id instance, OthersAtPath others) {
  path = normalized(std::move(path));
  metadata::Metadata block;
  BREL_CO_CHECK_CTX(block.set_text("instance-id", hex_text(instance)), "failed to set instance ID in metadata");
  BREL_CO_CHECK_CTX(block.set_text("path", path), "failed to set path in metadata");
  BREL_CO_CHECK_CTX(block.set_u64("created", util::unix_time_millis()), "failed to set created in metadata");
  BREL_CO_TRY_CTX(const metadata::Hash hash, co_await metadata::write_metadata(repository->content, block),
                  "failed to serialize instance metadata");
  if (!repository->writable) co_return es::fail<es::InstanceError>(es::WriteRequired{});
  const auto key = registration_key(instance);
  auto stored = co_await repository->records->store(repository->id, key.key, hash, key.kind);
  BREL_CO_CHECK_CTX(std::move(stored), "failed to store instance registration");
  BREL_LOG(LogLevel::Debug, kTarget, "Registered instance {} with metadata hash {}", hex_text(instance),
           brel_storage::fragment::to_hex(hash));
  if (others == OthersAtPath::Keep) co_return InstanceResult<void>{};

  auto listed = co_await list_instances(repository);
  if (!listed) {
    BREL_LOG(LogLevel::Warn, kTarget, "Failed to list instances while registering {}: {}", hex_text(instance),
             listed.error().to_string());
    co_return InstanceResult<void>{};
  }
  for (const auto& record : *listed) {
    if (is_zero_id(record.instance) || record.instance == instance) continue;
    if (normalized(record.path) != path) continue;
    BREL_LOG(LogLevel::Debug, kTarget, "Retiring instance {} registered at {}, superseded by {}",
             hex_text(record.instance), record.path, hex_text(instance));
    (void)co_await remove_instance(repository, record.instance);
  }
  co_return InstanceResult<void>{};
}

asio::awaitable<InstanceResult<std::vector<InstanceRecord>>> list_instances(InstanceRepositoryRef repository) {
  // The whole listing is taken before any block is read, so that no sender waits on us.
  std::vector<brel_storage::MutableValue> values;
  auto listing = repository->records->list(repository->id, kInstanceKind);
  while (auto item = co_await listing.next())
    if (!brel_storage::is_zero_value(item->second)) values.push_back(item->second);
  std::vector<InstanceRecord> records;
  records.reserve(values.size());
  for (const auto& value : values) {
    BREL_CO_TRY(auto record, co_await read_instance_metadata(repository, value));
    records.push_back(std::move(record));
  }
  co_return records;
}

asio::awaitable<InstanceResult<InstanceRecord>> read_instance_metadata(InstanceRepositoryRef repository,
                                                                       Hash value) {
  BREL_CO_TRY_CTX(auto block, co_await metadata::read_metadata(repository->content, value),
                  "failed to deserialize instance metadata");
  InstanceRecord record;
  if (auto id = text_entry(block, "instance-id")) record.instance = id_from_hex(*id);
  if (auto path = text_entry(block, "path")) record.path = std::move(*path);
  if (auto created = block.get("created"); created && created->size() == 8) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>((*created)[i]) << (8 * i);
    record.created = n;
  }
  co_return record;
}

asio::awaitable<InstanceStatus> instance_status(InstanceRepositoryRef repository, InstanceRecord record) {
  if (is_zero_id(record.instance) || record.instance == repository->instance || record.path.empty())
    co_return InstanceStatus::Active;
  auto job = [path = std::move(record.path), id = record.instance] { return probe_status(path, id); };
  co_return co_await brel_io::spawn_syscall(std::move(job));
}

asio::awaitable<InstanceResult<InstanceCheck>> check_instances(InstanceRepositoryRef repository, bool prune,
                                                               bool report) {
  BREL_CO_TRY(auto records, co_await list_instances(repository));
  InstanceCheck check;
  bool wrote = false;
  for (auto& record : records) {
    const InstanceStatus status = co_await instance_status(repository, record);
    if (status == InstanceStatus::Active) {
      check.active.push_back(std::move(record));
      continue;
    }
    InstanceReport entry{std::move(record), std::nullopt, status, false};
    if (prune) {
      // The removal zeroes the anchors: what the report shows of them is read first.
      if (report) entry.anchors = co_await load_anchor_info(repository, entry.record.instance);
      BREL_LOG(LogLevel::Debug, kTarget, "Retiring {} instance {} registered at {}", status_name(status),
               hex_text(entry.record.instance), entry.record.path);
      if (repository->writable) {
        auto retiring = retire_instance(repository, entry.record.instance);
        auto retired = co_await std::move(retiring);
        wrote = true;
        if (!retired) {
          if (!check.failure) check.failure = std::move(retired.error());
          continue;
        }
        entry.retired = true;
      }
    }
    if (report) check.reports.push_back(std::move(entry));
  }
  if (wrote) {
    auto flushing = flush_instance_stores(*repository);
    auto flushed = co_await std::move(flushing);
    if (!flushed && !check.failure) check.failure = std::move(flushed.error());
  }
  co_return check;
}

asio::awaitable<bool> remove_instance(InstanceRepositoryRef repository, Id instance) {
  if (!repository->writable) co_return false;
  (void)co_await retire_instance(std::move(repository), instance);
  co_return true;
}

asio::awaitable<InstanceResult<void>> retire_instance(InstanceRepositoryRef repository, Id instance) {
  if (!repository->writable) co_return es::fail<es::InstanceError>(es::WriteRequired{});
  const brel_storage::MutableValue zero{};
  std::optional<brel_storage::MutableResult<void>> first_failure;
  auto clear = [&](const metadata::MetadataKey& key) -> asio::awaitable<void> {
    auto stored = co_await repository->records->store(repository->id, key.key, zero, key.kind);
    if (!stored && !first_failure) first_failure = std::move(stored);
  };
  co_await clear(registration_key(instance));
  for (std::string_view name : {kAnchorCurrent, kAnchorCurrentBranch, kAnchorStaged}) co_await clear(anchor_key(name, instance));
  if (first_failure) BREL_CO_CHECK_CTX(std::move(*first_failure), "failed to retire instance");
  co_return InstanceResult<void>{};
}

asio::awaitable<void> send_instance_event(InstanceRepositoryRef repository, InstanceEventSink& sink,
                                          InstanceReport report) {
  InstanceAnchorInfo info;
  if (report.anchors) {
    info = std::move(*report.anchors);
  } else {
    info = co_await load_anchor_info(repository, report.record.instance);
  }
  sink.repository_instance(report.record.instance, report.record.path, info.branch_name, info.branch, info.current,
                           static_cast<std::uint8_t>(report.status));
}

asio::awaitable<InstanceResult<void>> list_instance_events(InstanceRepositoryRef repository, InstanceEventSink& sink) {
  BREL_CO_TRY(auto check, co_await check_instances(repository, false, true));
  for (const auto& record : check.active) {
    auto info = co_await load_anchor_info(repository, record.instance);
    sink.repository_instance(record.instance, record.path, info.branch_name, info.branch, info.current, 0);
  }
  for (auto& report : check.reports) co_await send_instance_event(repository, sink, std::move(report));
  co_return InstanceResult<void>{};
}

asio::awaitable<InstanceResult<void>> prune_instance_events(InstanceRepositoryRef repository,
                                                            InstanceEventSink& sink) {
  BREL_CO_TRY(auto check, co_await check_instances(repository, true, true));
  for (auto& report : check.reports) co_await send_instance_event(repository, sink, std::move(report));
  if (check.failure) co_return std::unexpected(std::move(*check.failure));
  co_return InstanceResult<void>{};
}

asio::awaitable<void> retire_stale_instances(InstanceRepositoryRef repository, InstanceEventSinkRef sink) {
  if (!repository->writable) co_return;
  auto check = co_await check_instances(repository, true, true);
  if (!check || !sink) co_return;
  for (auto& report : check->reports) co_await send_instance_event(repository, *sink, std::move(report));
}

asio::awaitable<void> report_other_instances_on_branch(InstanceRepositoryRef repository, InstanceEventSink& sink,
                                                       Id branch) {
  auto check = co_await check_instances(repository, false, false);
  if (!check) co_return;
  std::vector<Id> ids;
  std::vector<std::string> paths;
  for (const auto& record : check->active) {
    if (record.instance == repository->instance) continue;
    const auto key = anchor_key(kAnchorCurrentBranch, record.instance);
    auto value = co_await repository->records->load(repository->id, key.key, key.kind);
    if (!value || !*value || brel_storage::is_zero_value(**value)) continue;
    if (std::memcmp((*value)->data(), branch.data(), branch.size()) != 0) continue;
    ids.push_back(record.instance);
    paths.push_back(record.path);
  }
  if (!ids.empty()) sink.branch_multiple_instance(branch, ids, paths);
}

asio::awaitable<InstanceResult<void>> flush_instance_stores(
    const InstanceRepository& repository) {
  if (repository.content && repository.content->store())
    BREL_CO_CHECK_CTX(co_await repository.content->store()->flush(false), "failed to flush the immutable store");
  BREL_CO_CHECK_CTX(co_await repository.records->flush(false), "failed to flush the mutable store");
  co_return InstanceResult<void>{};
}

}  // namespace brel_revision::instance
