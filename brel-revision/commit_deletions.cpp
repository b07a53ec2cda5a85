#include "brel-revision/commit_deletions.h"

#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-revision/commit_deletions_unlink.h"

namespace brel_revision::commit {

using brel_base::log::LogLevel;
using state::State;

namespace {

constexpr const char* kDiscardFailed = "Failed discarding node staged for delete";

asio::awaitable<CommitResult<void>> delete_node(const NodeCommitShared& shared, std::uint32_t id) {
  auto read = State::node(shared.state, shared.store, id);
  BREL_CO_TRY(const node::Node entry, to_commit(co_await std::move(read)));
  auto discarding = State::unlink_and_free(shared.state, shared.store, id);
  BREL_CO_CHECK(to_commit(co_await std::move(discarding)));
  shared.changes->push(id, entry.flags);
  CommitCounters& counters = *shared.counters;
  if ((entry.flags & node::NodeFlags::File) != 0) {
    counters.file_count.fetch_add(1, std::memory_order_relaxed);
    counters.file_delete_count.fetch_add(1, std::memory_order_relaxed);
    if (counters.detailed) counters.deleted.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters.directory_count.fetch_add(1, std::memory_order_relaxed);
    counters.directory_delete_count.fetch_add(1, std::memory_order_relaxed);
    if (counters.detailed) counters.directories_deleted.fetch_add(1, std::memory_order_relaxed);
  }
  co_return CommitResult<void>{};
}

}  // namespace

asio::awaitable<CommitResult<void>> commit_patched_deletions(NodeCommitSharedRef shared) {
  const std::vector<std::uint32_t> ids = shared->deleted->copy();
  if (!ids.empty()) BREL_LOG(LogLevel::Debug, "brel_revision::commit", "Committing patched deletions of {} nodes", ids.size());
  for (const std::uint32_t id : ids) {
    auto deleting = delete_node(*shared, id);
    BREL_CO_CHECK_CTX(co_await std::move(deleting), kDiscardFailed);
  }
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
