#include "brel-revision/file_mtime.h"

#include "brel-io/blocking.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brel-base/task_set.h"
#include "brel-io/pool.h"
#include "brel-io/psync_job.h"
#include "brel-revision/util/fs.h"

namespace brel_revision::state {

namespace job = brel_io::psync::job;
using brel_storage::MutableKey;
using brel_storage::MutableValue;
using brel_storage::write::FileComparison;
using util::path::SharedNodePath;

namespace {

MutableValue mtime_value(std::uint64_t mtime) {
  MutableValue value{};
  for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(mtime >> (8 * i));
  return value;
}

std::uint64_t value_mtime(const MutableValue& value) {
  std::uint64_t mtime = 0;
  for (int i = 7; i >= 0; --i) mtime = (mtime << 8) | value[i];
  return mtime;
}

// One lock per probe file, shared by every probe of it while any holds it.
std::shared_ptr<std::mutex> probe_lock(const std::filesystem::path& probe) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[probe.lexically_normal().string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return lock;
}

asio::awaitable<void> store_group(brel_storage::MutableStoreRef store, brel_storage::MutablePartition partition,
                                  std::vector<fs::realize::FileMtimeRecord> group) {
  for (const auto& r : group) {
    auto storing = store->store(partition, r.key, mtime_value(r.mtime), 0);
    auto stored = co_await std::move(storing);
    (void)stored;  // a failed store leaves the old record, or none
  }
}

}  // namespace

std::optional<std::filesystem::path> mtime_probe_path(const FileMtimeRecords& records) {
  if (!records.dot_dir) return std::nullopt;
  return *records.dot_dir / "mtime-probe";
}

asio::awaitable<std::uint64_t> load_file_mtime(const FileMtimeRecords& records, SharedNodePath path) {
  const MutableKey key = fs::realize::file_mtime_key(records.instance, path.as_str());
  auto loading = records.store->load(records.partition, key, 0);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return 0;
  co_return value_mtime(**loaded);
}

asio::awaitable<fs::ProviderResult<FileComparison>> compare_file_to_node(
    std::uint64_t size, node::Node node, immutable::RepositoryRef repository, fs::FilesystemProviderRef provider,
    SharedNodePath path, brel_storage::write::FileHashCacheRef cache) {
  if (size != node.size) co_return FileComparison::Differs;
  auto comparing = provider->compare_file(std::move(path), size, node.address, std::move(cache), std::move(repository));
  BREL_CO_TRY_CTX(auto compared, co_await std::move(comparing), "Failed to compare the file to the node");
  co_return compared;
}

asio::awaitable<fs::ProviderResult<FileChange>> check_file_changed(const FileMtimeRecords& records,
                                                                   immutable::RepositoryRef repository,
                                                                   fs::FilesystemProviderRef provider,
                                                                   FileCheck file, bool force) {
  if (file.size != file.node.size) co_return FileChange::SizeDiffers;
  // A time of 0 cannot be told from "no record": such a file is always compared.
  if (!force && file.mtime != 0) {
    auto loading = load_file_mtime(records, file.path);
    const std::uint64_t recorded = co_await std::move(loading);
    if (recorded == file.mtime) co_return FileChange::MtimeMatch;
  }
  auto comparing =
      compare_file_to_node(file.size, file.node, std::move(repository), std::move(provider), file.path, file.cache);
  BREL_CO_TRY(auto compared, co_await std::move(comparing));
  switch (compared) {
    case FileComparison::Equal:
      co_return FileChange::ContentMatch;
    case FileComparison::Differs:
      co_return FileChange::ContentDiffers;
    case FileComparison::Unreadable:
      break;
  }
  co_return FileChange::Unreadable;
}

asio::awaitable<fs::ProviderResult<FileChange>> check_file_and_record_mtime(const FileMtimeRecords& records,
                                                                            immutable::RepositoryRef repository,
                                                                            fs::FilesystemProviderRef provider,
                                                                            FileCheck file, bool record,
                                                                            bool dry_run) {
  const std::uint64_t mtime = file.mtime;
  const SharedNodePath path = file.path;
  auto checking = check_file_changed(records, std::move(repository), std::move(provider), std::move(file), !record);
  BREL_CO_TRY(auto change, co_await std::move(checking));
  if (record && change == FileChange::ContentMatch && !dry_run && records.writable) {
    const MutableKey key = fs::realize::file_mtime_key(records.instance, path.as_str());
    auto storing = records.store->store(records.partition, key, mtime_value(mtime), 0);
    auto stored = co_await std::move(storing);
    (void)stored;  // the record is a cache: a failed store only costs a later read
  }
  co_return change;
}

brel_io::IoResult<std::uint64_t> ProbeCalls::write_probe(const std::filesystem::path& path) const {
  static constexpr std::array<std::byte, 1> kContent{std::byte{0}};
  auto written = job::write(path, kContent, false);
  if (!written) return std::unexpected(std::move(written.error()));
  auto metadata = job::metadata(path);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return util::fs::unix_millis(metadata->last_write_time);
}

void ProbeCalls::remove_probe(const std::filesystem::path& path) const { (void)job::remove_file(path); }

void ProbeCalls::sleep(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

std::chrono::steady_clock::time_point ProbeCalls::now() const { return std::chrono::steady_clock::now(); }

const ProbeCalls& native_probe_calls() {
  static const ProbeCalls calls;
  return calls;
}

bool probe_clock(const ProbeCalls& calls, const std::filesystem::path& probe, std::uint64_t newest) {
  // Two operations of one working tree share the probe file: one removing it while the
  // other waits for its time would make the other fail every attempt until its deadline.
  const auto lock = probe_lock(probe);
  std::lock_guard guard(*lock);
  const auto deadline = calls.now() + kProbeLimit;
  bool passed = false;
  for (;;) {
    auto time = calls.write_probe(probe);
    if (time && *time > newest) {
      passed = true;
      break;
    }
    if (calls.now() >= deadline) break;
    calls.sleep(kProbeRetry);
  }
  calls.remove_probe(probe);
  return passed;
}

asio::awaitable<void> mtime_probe_task(fs::realize::FileMtimeQueue queue, FileMtimeRecords records, bool dry_run,
                                       const ProbeCalls& calls) {
  auto pending = std::move(queue).into_records();
  if (pending.empty() || dry_run || !records.writable) co_return;

  std::uint64_t newest = 0;
  std::array<std::vector<fs::realize::FileMtimeRecord>, 256> groups;
  for (const auto& r : pending) {
    newest = std::max(newest, r.mtime);
    groups[r.key[0]].push_back(r);
  }
  // At most 256 tasks, one per first key byte, so no two write to one group of the store.
  brel_base::runtime::TaskSet<void> tasks;
  for (auto& group : groups) {
    if (!group.empty()) tasks.spawn(store_group(records.store, records.partition, std::move(group)));
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;  // a task that ended abnormally stored what it could
  }

  const auto probe = mtime_probe_path(records);
  if (!probe) co_return;
  auto probing = brel_io::Pool::global()->spawn_syscall(
      [&calls, path = *probe, newest] { return probe_clock(calls, path, newest); });
  co_await std::move(probing);
}

asio::awaitable<bool> has_repository_dir(const std::filesystem::path& directory, std::string_view child) {
  std::filesystem::path path = directory / child / ".brel";
  // The awaitable is made in its own statement: g++ 12 destroys a capturing lambda inside
  // a co_await expression twice.
  auto pending = brel_io::detail::run_blocking([path] { return brel_io::psync::job::symlink_metadata(path); });
  auto looked = co_await std::move(pending);
  co_return looked && looked->is_dir() && !looked->is_symlink();
}

}  // namespace brel_revision::state
