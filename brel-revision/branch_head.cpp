#include "brel-revision/branch_head.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/log_targets.h"
#include "brel-storage/fragment.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {



// The entry at `hash`: zeros for the zero hash (nothing is read) and for a failed read.
asio::awaitable<HeadHistoryEntry> read_history_entry(RepositoryRef repository, Hash hash) {
  HeadHistoryEntry entry;
  if (is_zero(hash)) co_return entry;
  immutable::Address address;
  address.hash = hash;
  auto read = co_await immutable::read_record(repository->content, address, immutable::ReadOptions::standard(),
                                              HeadHistoryEntry::kBytes);
  if (!read || read->size() != HeadHistoryEntry::kBytes) co_return entry;
  std::memcpy(entry.revision.data(), read->data(), 32);
  std::memcpy(entry.previous.data(), read->data() + 32, 32);
  co_return entry;
}

// Appends `latest` to the history unless the newest entry already names it.
asio::awaitable<Result<void>> append_history(RepositoryRef repository, Id branch, Hash latest) {
  Hash newest{};
  if (auto record = co_await load_branch_record(repository, kHeadHistory, branch)) newest = *record;
  const HeadHistoryEntry entry = co_await read_history_entry(repository, newest);
  if (entry.revision == latest) co_return Result<void>{};

  std::array<std::uint8_t, HeadHistoryEntry::kBytes> bytes{};
  std::memcpy(bytes.data(), latest.data(), 32);
  std::memcpy(bytes.data() + 32, newest.data(), 32);
  const auto options = immutable::release_options(*repository->content);
  BREL_CO_TRY_CTX(const immutable::WriteResult written,
                  co_await immutable::store_record(options, repository->content, brel_storage::Bytes::copy_of(bytes),
                                                   immutable::Context{}),
                  "Failed to write branch latest history");
  co_return co_await store_branch_record(std::move(repository), kHeadHistory, branch, written.address.hash);
}

}  // namespace

asio::awaitable<Result<Hash>> load_branch_head(RepositoryRef repository, Id branch) {
  if (is_zero(branch)) co_return Hash{};
  auto head = co_await load_branch_record(repository, kHead, branch);
  if (head || !head.error().inner.is<es::BranchNotFound>()) co_return head;
  // A branch that exists has its metadata somewhere; it has no head yet.
  if (co_await load_branch_metadata_hash(std::move(repository), branch)) co_return Hash{};
  co_return head;
}

asio::awaitable<Result<void>> store_branch_head(RepositoryRef repository, Id branch, Hash expected, Hash latest,
                                                bool synced) {
  const RecordKey key = record_key(kFamily, kHead, repository->id, branch);
  BREL_LOG_DEBUG(log_targets::kBranch, "Store {} = {} for branch {}", kHead, brel_storage::fragment::to_hex(latest), id_text(branch));
  if (!repository->writable) co_return es::fail<es::BranchError>(es::WriteRequired{});
  BREL_CO_TRY_CTX(const Hash previous,
                  co_await repository->records->compare_and_swap(repository->id, key.key, expected, latest, key.kind),
                  "Failed to compare-and-swap mutable store");
  if (previous != expected) {
    BREL_LOG_DEBUG(log_targets::kBranch, "Branch {} advanced to {} while storing latest {} (expected {})", id_text(branch),
                   brel_storage::fragment::to_hex(previous), brel_storage::fragment::to_hex(latest), brel_storage::fragment::to_hex(expected));
    co_return es::fail<es::BranchError>(es::BranchAdvanced{});
  }

  // The head has moved. Whether the branch holds revisions the server has not confirmed is
  // read back from the status before a push or synchronisation decides what to do, so a
  // status that could not be written is reported, not skipped. The history is still kept
  // for the new head; of two failures the status one is returned.
  auto status = co_await store_branch_record(repository, kHeadStatus, branch, synced ? Hash{} : latest);
  Result<void> appended;
  if (!is_zero(latest)) appended = co_await append_history(std::move(repository), branch, latest);
  if (!status) co_return status;
  co_return appended;
}

asio::awaitable<Result<bool>> load_branch_head_status(RepositoryRef repository, Id branch) {
  if (is_zero(branch)) co_return false;
  auto status = co_await load_branch_record(std::move(repository), kHeadStatus, branch);
  if (status) co_return !is_zero(*status);
  if (status.error().inner.is<es::BranchNotFound>()) co_return false;
  co_return std::unexpected(std::move(status).error());
}

asio::awaitable<void> store_last_sync(RepositoryRef repository, Id branch, Hash revision) {
  (void)co_await store_branch_record(std::move(repository), kLastSync, branch, revision);
}

asio::awaitable<HeadHistoryEntry> newest_history_entry(RepositoryRef repository, Id branch) {
  Hash newest{};
  if (auto record = co_await load_branch_record(repository, kHeadHistory, branch)) newest = *record;
  co_return co_await read_history_entry(std::move(repository), newest);
}

}  // namespace brel_revision::branch
