#include "brel-storage/fs_util.h"

#include <sys/stat.h>

#include <utility>

#include "brel-base/log.h"
#include "brel-io/pool.h"
#include "brel-io/psync_job.h"

namespace brel_storage::fs_util {

namespace job = brel_io::psync::job;
using brel_io::ErrorKind;

IoResult<Metadata> RemoveCalls::entry_metadata(const std::filesystem::path& path) const {
  return job::symlink_metadata(path);
}
IoResult<void> RemoveCalls::remove_file(const std::filesystem::path& path) const { return job::remove_file(path); }
IoResult<void> RemoveCalls::remove_dir(const std::filesystem::path& path) const { return job::remove_dir(path); }
IoResult<void> RemoveCalls::remove_dir_all(const std::filesystem::path& path) const {
  return job::remove_dir_all(path);
}
IoResult<void> RemoveCalls::set_permissions(const std::filesystem::path& path, uint32_t attributes) const {
  // chmod follows links: a link's target is no business of the removal.
  auto own = job::symlink_metadata(path);
  if (!own) return brel_io::fail(std::move(own.error()));
  if (own->is_symlink()) return {};
  return job::set_permissions(path, attributes);
}

const RemoveCalls& native_remove_calls() {
  static const RemoveCalls calls;
  return calls;
}

namespace {

bool not_found(const IoResult<void>& r) { return !r && r.error().kind() == ErrorKind::NotFound; }

}  // namespace

IoResult<void> remove_with_retry(const RemoveCalls& calls, const std::filesystem::path& path,
                                 const RemovalPlan& plan) {
  auto meta = calls.entry_metadata(path);
  if (!meta) {
    const bool missing = meta.error().kind() == ErrorKind::NotFound;
    switch (plan.metadata_failure) {
      case RemovalPlan::MetadataFailure::Succeed:
        return {};
      case RemovalPlan::MetadataFailure::LogAndSucceed:
        if (!missing) {
          BREL_LOG_DEBUG(plan.log_target, "Delete metadata query failed for {}: {}", path.string(),
                         meta.error().message());
        }
        return {};
      case RemovalPlan::MetadataFailure::Fail:
        if (missing) return {};
        return brel_io::fail(std::move(meta.error()));
    }
  }
  // A link counts as a file whatever it points to: removing it never reaches its target.
  const bool directory = meta->is_dir() && !meta->is_symlink();
  auto remove = [&]() -> IoResult<void> {
    if (!directory) return calls.remove_file(path);
    return plan.whole_tree ? calls.remove_dir_all(path) : calls.remove_dir(path);
  };
  auto first = remove();
  if (first || not_found(first)) return {};
  if (directory) {
    BREL_LOG_DEBUG(plan.log_target, "Error deleting directory {}: {} - retry after setting write permission",
                   path.string(), first.error().message());
  } else if (plan.log_every_attempt) {
    BREL_LOG_DEBUG(plan.log_target, "Error deleting file {}: {} - retry after setting write permission",
                   path.string(), first.error().message());
  }
  (void)calls.set_permissions(path, meta->attributes & ~brel_io::kAttrReadonly);
  auto second = remove();
  if (second || not_found(second)) return {};
  if (plan.log_every_attempt) {
    if (directory) {
      BREL_LOG_DEBUG(plan.log_target, "Error deleting directory with write permissions {}: {}", path.string(),
                     second.error().message());
    } else {
      BREL_LOG_DEBUG(plan.log_target, "Error deleting file with write permissions {}: {}", path.string(),
                     second.error().message());
    }
  }
  return second;
}

asio::awaitable<IoResult<void>> remove_all(std::filesystem::path path) {
  return brel_io::Pool::global()->spawn_syscall([path = std::move(path)]() -> IoResult<void> {
    RemovalPlan plan;
    plan.whole_tree = true;
    plan.metadata_failure = RemovalPlan::MetadataFailure::Fail;
    plan.log_target = "brel_storage::fs_util";
    plan.log_every_attempt = false;
    return remove_with_retry(native_remove_calls(), path, plan);
  });
}

}  // namespace brel_storage::fs_util
